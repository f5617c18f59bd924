/*
 * AVX2 form of the two-pass product (V^T X) W. Both passes use the same helper, which builds one
 * output row as a weighted sum of input rows. It finishes a strip of columns over all the rows
 * before moving right, so sums stay in registers and out is written once per strip.
 */
#include <immintrin.h>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

// out row = sum over m of c[m] x rows[m], 8 columns at a time (tail scalar).
inline void combine_rows(const float* coefficients, int coefficient_stride, int count, const float* rows, int b,
                         float* out) {
  int k = 0;
  // With b = 45, this loop covers 32 columns, the next one 8 and the scalar tail 5. Separate
  // chains let multiply-adds overlap instead of each waiting for the previous result.
  for (; k + 32 <= b; k += 32) {  // four independent accumulator chains
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int m = 0; m < count; ++m) {
      const __m256 c = _mm256_set1_ps(coefficients[m * coefficient_stride]);
      for (int u = 0; u < 4; ++u) acc[u] = _mm256_fmadd_ps(c, _mm256_loadu_ps(rows + m * b + k + 8 * u), acc[u]);
    }
    for (int u = 0; u < 4; ++u) _mm256_storeu_ps(out + k + 8 * u, acc[u]);
  }
  for (; k + 8 <= b; k += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (int m = 0; m < count; ++m)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(coefficients[m * coefficient_stride]), _mm256_loadu_ps(rows + m * b + k), acc);
    _mm256_storeu_ps(out + k, acc);
  }
  for (; k < b; ++k) {
    float acc = 0.0f;
    for (int m = 0; m < count; ++m) acc += coefficients[m * coefficient_stride] * rows[m * b + k];
    out[k] = acc;
  }
}

}  // namespace

void kron_avx2(const float* x, const float* v, const float* w, int a, int b, float* t, float* out) {
  for (int j = 0; j < a; ++j) combine_rows(v + j, a, a, x, b, t + j * b);    // T = V^T X
  for (int j = 0; j < a; ++j) combine_rows(t + j * b, 1, b, w, b, out + j * b);  // out = T W
}

}  // namespace quenta::detail
