/*
 * AVX-512 form of (V^T X) W for rows of exactly 32 floats, which fill two registers. One template
 * serves both passes; the caller passes a function that returns the coefficient for an output row
 * and an input row. The first pass must complete T before the second reads it.
 */
#include <immintrin.h>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

// Rows of 32 floats: out[j] = sum over m < count of c(j, m) x rows[m], four
// output rows at a time so each loaded row feeds four accumulator pairs.
template <class Coefficient>
inline void combine_rows32(int out_rows, int count, const float* rows, float* out, Coefficient c) {
  int j = 0;
  for (; j + 4 <= out_rows; j += 4) {
    // Output row u of the block owns acc[2u] for columns 0 to 15 and acc[2u + 1] for columns 16 to
    // 31.
    __m512 acc[8];
    for (auto& r : acc) r = _mm512_setzero_ps();
    for (int m = 0; m < count; ++m) {
      const __m512 lo = _mm512_loadu_ps(rows + m * 32);
      const __m512 hi = _mm512_loadu_ps(rows + m * 32 + 16);
      for (int u = 0; u < 4; ++u) {
        const __m512 s = _mm512_set1_ps(c(j + u, m));
        acc[2 * u] = _mm512_fmadd_ps(s, lo, acc[2 * u]);
        acc[2 * u + 1] = _mm512_fmadd_ps(s, hi, acc[2 * u + 1]);
      }
    }
    for (int u = 0; u < 4; ++u) {
      _mm512_storeu_ps(out + (j + u) * 32, acc[2 * u]);
      _mm512_storeu_ps(out + (j + u) * 32 + 16, acc[2 * u + 1]);
    }
  }
  // Handles the a % 4 rows left over: a = 10 gives two blocks of four and two rows here.
  for (; j < out_rows; ++j) {
    __m512 lo_acc = _mm512_setzero_ps(), hi_acc = _mm512_setzero_ps();
    for (int m = 0; m < count; ++m) {
      const __m512 s = _mm512_set1_ps(c(j, m));
      lo_acc = _mm512_fmadd_ps(s, _mm512_loadu_ps(rows + m * 32), lo_acc);
      hi_acc = _mm512_fmadd_ps(s, _mm512_loadu_ps(rows + m * 32 + 16), hi_acc);
    }
    _mm512_storeu_ps(out + j * 32, lo_acc);
    _mm512_storeu_ps(out + j * 32 + 16, hi_acc);
  }
}

}  // namespace

void kron_b32_avx512(const float* x, const float* v, const float* w, int a, float* t, float* out) {
  // Indexing v by [i * a + j] reads column j, which applies V transposed.
  combine_rows32(a, a, x, t, [&](int j, int i) { return v[i * a + j]; });
  combine_rows32(a, 32, w, out, [&](int j, int m) { return t[j * 32 + m]; });
}

}  // namespace quenta::detail
