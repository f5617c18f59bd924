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

// kRows output rows at once (b a multiple of 32): output row j is the sum
// over m < count of coefficients[j * row_stride + m * coefficient_stride] x
// rows[m]. Each loaded row vector serves kRows rows, and the 4 kRows
// accumulators hide the latency of the multiply-adds; every element is summed
// in the same order as by combine_rows.
template <int kRows>
inline void combine_row_block(const float* coefficients, int row_stride, int coefficient_stride, int count,
                              const float* rows, int b, float* out) {
  for (int k = 0; k < b; k += 32) {
    __m256 acc[kRows][4];
    for (auto& row : acc)
      for (auto& lane : row) lane = _mm256_setzero_ps();
    for (int m = 0; m < count; ++m) {
      const float* r = rows + m * b + k;
      const __m256 r0 = _mm256_loadu_ps(r), r1 = _mm256_loadu_ps(r + 8), r2 = _mm256_loadu_ps(r + 16),
                   r3 = _mm256_loadu_ps(r + 24);
      for (int j = 0; j < kRows; ++j) {
        const __m256 c = _mm256_set1_ps(coefficients[j * row_stride + m * coefficient_stride]);
        acc[j][0] = _mm256_fmadd_ps(c, r0, acc[j][0]);
        acc[j][1] = _mm256_fmadd_ps(c, r1, acc[j][1]);
        acc[j][2] = _mm256_fmadd_ps(c, r2, acc[j][2]);
        acc[j][3] = _mm256_fmadd_ps(c, r3, acc[j][3]);
      }
    }
    for (int j = 0; j < kRows; ++j)
      for (int u = 0; u < 4; ++u) _mm256_storeu_ps(out + j * b + k + 8 * u, acc[j][u]);
  }
}

// Output rows [0, a) of combine_rows, 3 at a time where b allows it.
inline void combine_all_rows(const float* coefficients, int row_stride, int coefficient_stride, int count,
                             const float* rows, int a, int b, float* out) {
  int j = 0;
  if (b % 32 == 0)
    for (; j + 3 <= a; j += 3)
      combine_row_block<3>(coefficients + j * row_stride, row_stride, coefficient_stride, count, rows, b, out + j * b);
  for (; j < a; ++j) combine_rows(coefficients + j * row_stride, coefficient_stride, count, rows, b, out + j * b);
}

}  // namespace

void kron_avx2(const float* x, const float* v, const float* w, int a, int b, int input_rows, int output_rows,
               float* t, float* out) {
  // T = V^T X: T[j] = sum over i of V[i][j] X[i]
  combine_all_rows(v, 1, a, input_rows, x, output_rows, b, t);
  // out = T W: out[j] = sum over m of T[j][m] W[m]
  combine_all_rows(t, b, 1, b, w, output_rows, b, out);
}

}  // namespace quenta::detail
