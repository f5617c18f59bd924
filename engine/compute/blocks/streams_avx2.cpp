#include <immintrin.h>

#include <cstddef>

#include "engine/compute/blocks/streams.hpp"

namespace quenta::detail {
namespace {

inline std::int32_t horizontal_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

inline __m256i widen16(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

// Four rows at a time: 16 bytes widened to 16-bit lanes, pairwise products
// summed into 32-bit lanes.
void stream_projection_avx2(const std::int8_t* rows, std::int32_t count, std::int32_t n, const std::int8_t* z,
                            std::int32_t* out) {
  const std::int32_t body = n / 16 * 16;
  std::int32_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const std::int8_t* row0 = rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
    const std::int8_t* row1 = row0 + n;
    const std::int8_t* row2 = row1 + n;
    const std::int8_t* row3 = row2 + n;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (std::int32_t e = 0; e < body; e += 16) {
      const __m256i zz = widen16(z + e);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(widen16(row0 + e), zz));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(widen16(row1 + e), zz));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(widen16(row2 + e), zz));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(widen16(row3 + e), zz));
    }
    std::int32_t s0 = horizontal_sum(acc0), s1 = horizontal_sum(acc1), s2 = horizontal_sum(acc2),
                 s3 = horizontal_sum(acc3);
    for (std::int32_t e = body; e < n; ++e) {
      s0 += row0[e] * z[e];
      s1 += row1[e] * z[e];
      s2 += row2[e] * z[e];
      s3 += row3[e] * z[e];
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  if (r < count) {
    stream_projection_portable(rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(n), count - r, n, z,
                               out + r);
  }
}

namespace {

// The four rows of a 4 x 4 matrix of doubles as its four columns (and back).
inline void transpose(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(t0, t2, 0x20);
  b = _mm256_permute2f128_pd(t1, t3, 0x20);
  c = _mm256_permute2f128_pd(t0, t2, 0x31);
  d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// a, b, c, d divided lane by lane by ((a + b) + c) + d.
inline void divide_by_sum(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
  const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a, b), c), d);
  a = _mm256_div_pd(a, sum);
  b = _mm256_div_pd(b, sum);
  c = _mm256_div_pd(c, sum);
  d = _mm256_div_pd(d, sum);
}

}  // namespace

// Row sums from the columns and column sums from the rows, both added in
// index order as in the portable loops; only additions and divisions.
void sinkhorn_four_steps_avx2(double* p, std::int32_t iterations) {
  __m256d r0 = _mm256_loadu_pd(p), r1 = _mm256_loadu_pd(p + 4), r2 = _mm256_loadu_pd(p + 8),
          r3 = _mm256_loadu_pd(p + 12);
  for (std::int32_t it = 0; it < iterations; ++it) {
    transpose(r0, r1, r2, r3);  // now columns
    divide_by_sum(r0, r1, r2, r3);  // by the row sums
    transpose(r0, r1, r2, r3);      // rows again
    divide_by_sum(r0, r1, r2, r3);  // by the column sums
  }
  _mm256_storeu_pd(p, r0);
  _mm256_storeu_pd(p + 4, r1);
  _mm256_storeu_pd(p + 8, r2);
  _mm256_storeu_pd(p + 12, r3);
}

}  // namespace quenta::detail
