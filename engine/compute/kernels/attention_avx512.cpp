/*
 * Replaces each score by exp(score - largest) in place and returns the sum, by which a softmax
 * divides.
 */
#include <immintrin.h>

#include "engine/compute/kernels/exp_avx512.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

float exp_sum_avx512(float* scores, int count, float largest) {
  const __m512 mu = _mm512_set1_ps(largest);
  __m512 total = _mm512_setzero_ps();
  for (int j = 0; j < count; j += 16) {
    const __mmask16 m = count - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (count - j)) - 1u);
    const __m512 p = exp_cephes(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, scores + j), mu));
    _mm512_mask_storeu_ps(scores + j, m, p);
    // Lanes past count hold exp(0 - largest), not zero, so they must be cleared before they reach
    // the total.
    total = _mm512_add_ps(total, _mm512_maskz_mov_ps(m, p));
  }
  return _mm512_reduce_add_ps(total);
}

}  // namespace quenta::detail
