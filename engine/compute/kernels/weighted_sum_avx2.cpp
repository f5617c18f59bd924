#include <immintrin.h>

#include "engine/compute/kernels/weighted_sum.hpp"

namespace quenta::detail {

// 32 outputs stay in registers across all terms; separate multiplies and adds
// (no fused multiply-adds in this file) keep the portable roundings.
void weighted_sum_avx2(const float* const* inputs, const float* const* taps, int count, int n, float* out) {
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int i = 0; i < count; ++i) {
      const float* x = inputs[i] + j;
      const float* k = taps[i] + j;
      for (int u = 0; u < 4; ++u)
        acc[u] = _mm256_add_ps(acc[u], _mm256_mul_ps(_mm256_loadu_ps(x + 8 * u), _mm256_loadu_ps(k + 8 * u)));
    }
    for (int u = 0; u < 4; ++u) _mm256_storeu_ps(out + j + 8 * u, acc[u]);
  }
  for (; j + 8 <= n; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < count; ++i)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(inputs[i] + j), _mm256_loadu_ps(taps[i] + j)));
    _mm256_storeu_ps(out + j, acc);
  }
  for (; j < n; ++j) {
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) sum += inputs[i][j] * taps[i][j];
    out[j] = sum;
  }
}

}  // namespace quenta::detail
