/*
 * AVX-512 forms of the in-place SiLU and sigmoid gate, sixteen values at a time.
 */
#include <immintrin.h>

#include "engine/compute/kernels/exp_avx512.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

void silu_avx512(float* x, int n) {
  for (int i = 0; i < n; i += 16) {
    // The last pass covers only what remains: n = 20 leaves 4 values and mask 0xF, so nothing past
    // the end is read or written.
    const __mmask16 m = n - i >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
    _mm512_mask_storeu_ps(x + i, m, _mm512_mul_ps(v, logistic(v)));
  }
}

void sigmoid_gate_avx512(float* x, const float* g, int n) {
  for (int i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
    _mm512_mask_storeu_ps(x + i, m, _mm512_mul_ps(v, logistic(_mm512_maskz_loadu_ps(m, g + i))));
  }
}

}  // namespace quenta::detail
