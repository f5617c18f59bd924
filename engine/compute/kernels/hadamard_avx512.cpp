#include <immintrin.h>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

// The four butterfly stages inside one register (spans 1, 2, 4, 8): lanes
// whose span bit is clear get a + b, the others a - b, a being the lower lane.
inline __m512 butterflies_in_register(__m512 v) {
  __m512 s = _mm512_permute_ps(v, 0xB1);
  v = _mm512_mask_sub_ps(_mm512_add_ps(v, s), 0xAAAA, s, v);
  s = _mm512_permute_ps(v, 0x4E);
  v = _mm512_mask_sub_ps(_mm512_add_ps(v, s), 0xCCCC, s, v);
  s = _mm512_shuffle_f32x4(v, v, 0xB1);
  v = _mm512_mask_sub_ps(_mm512_add_ps(v, s), 0xF0F0, s, v);
  s = _mm512_shuffle_f32x4(v, v, 0x4E);
  v = _mm512_mask_sub_ps(_mm512_add_ps(v, s), 0xFF00, s, v);
  return v;
}

}  // namespace

void hadamard_avx512(float* v, int n) {
  for (int i = 0; i < n; i += 16) _mm512_storeu_ps(v + i, butterflies_in_register(_mm512_loadu_ps(v + i)));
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
