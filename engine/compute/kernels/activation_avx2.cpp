#include <immintrin.h>

#include <cmath>

#include "engine/compute/kernels/exp_avx2.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

// x / (1 + e^-g), the quotient rounded once as in the portable loop.
inline __m256 gate(__m256 x, __m256 g) {
  const __m256 minus_g = _mm256_xor_ps(g, _mm256_set1_ps(-0.0f));
  return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), library_exp(minus_g)));
}

}  // namespace

void silu_avx2(float* x, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    _mm256_storeu_ps(x + i, gate(v, v));
  }
  for (; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void sigmoid_gate_avx2(float* x, const float* g, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, gate(_mm256_loadu_ps(x + i), _mm256_loadu_ps(g + i)));
  for (; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-g[i]));
}

// The logistic value rounded on its own, then the product, as in logistic().
void glu_avx2(float* x, const float* g, int n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 minus_g = _mm256_xor_ps(_mm256_loadu_ps(g + i), _mm256_set1_ps(-0.0f));
    const __m256 sigma = _mm256_div_ps(one, _mm256_add_ps(one, library_exp(minus_g)));
    _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), sigma));
  }
  for (; i < n; ++i) x[i] *= 1.0f / (1.0f + std::exp(-g[i]));
}

}  // namespace quenta::detail
