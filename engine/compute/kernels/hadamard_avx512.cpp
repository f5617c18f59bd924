/*
 * Does spans 1 to 8 inside each 16-value register, then combines whole registers for the wider
 * spans, so n must be a multiple of 16.
 */
#include <immintrin.h>

#include "engine/compute/kernels/hadamard_avx512.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

void hadamard_avx512(float* v, int n) {
  for (int i = 0; i < n; i += 16) _mm512_storeu_ps(v + i, butterflies_in_register(_mm512_loadu_ps(v + i)));
  // For n = 128 this runs h = 16, 32 and 64.
  for (int h = 16; h < n; h <<= 1) {
    for (int s = 0; s < n; s += 2 * h) {
      for (int i = s; i < s + h; i += 16) {
        const __m512 a = _mm512_loadu_ps(v + i);
        const __m512 b = _mm512_loadu_ps(v + i + h);
        _mm512_storeu_ps(v + i, _mm512_add_ps(a, b));
        _mm512_storeu_ps(v + i + h, _mm512_sub_ps(a, b));
      }
    }
  }
}

}  // namespace quenta::detail
