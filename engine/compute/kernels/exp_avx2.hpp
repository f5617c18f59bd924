#pragma once

#include <immintrin.h>

#include <cstdint>

// Only for files compiled with AVX2 and FMA.
namespace quenta::detail {

// The C library's single-precision exponential (glibc's expf as built for
// processors with FMA) evaluated on eight lanes with the same double-precision
// steps, so that every lane equals std::exp of it bit for bit: the portable
// paths call std::exp, and a path that must compute the same quantity cannot
// use a cheaper approximation. x = (k + r) ln2 / 32 with k = round(32 x / ln2);
// e^x = 2^(k/32) (a 32-entry table, k's high bits added to the exponent) times
// a cubic in r; the double result is rounded once to float.
struct LibraryExp {
  // bits of 2^(i/32) minus (i << 47)
  static constexpr std::uint64_t table[32] = {
      0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
      0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
      0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
      0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
      0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
      0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
      0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
  static constexpr double inv_ln2_32 = 0x1.71547652b82fep+5;
  static constexpr double shift = 0x1.8p+52;  // rounds to an integer in the low mantissa bits
  static constexpr double c0 = 0x1.c6af84b912394p-20, c1 = 0x1.ebfce50fac4f3p-13, c2 = 0x1.62e42ff0c52d6p-6;
  static constexpr float overflow = 0x1.62e42ep6f;        // above: +inf
  static constexpr float underflow = -0x1.9fe368p6f;      // below: 0
  static constexpr float last_subnormal = -0x1.9d1d9ep6f;  // below (down to underflow): the least subnormal
};

inline __m128 library_exp4(__m128 x) {
  using E = LibraryExp;
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d inv = _mm256_set1_pd(E::inv_ln2_32), shift = _mm256_set1_pd(E::shift);
  const __m256d shifted = _mm256_fmadd_pd(inv, xd, shift);
  const __m256i k = _mm256_castpd_si256(shifted);
  const __m256d r = _mm256_fmsub_pd(inv, xd, _mm256_sub_pd(shifted, shift));
  const __m256i entry = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(E::table),
                                               _mm256_and_si256(k, _mm256_set1_epi64x(31)), 8);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(entry, _mm256_slli_epi64(k, 47)));
  const __m256d p = _mm256_fmadd_pd(_mm256_set1_pd(E::c0), r, _mm256_set1_pd(E::c1));
  const __m256d linear = _mm256_fmadd_pd(_mm256_set1_pd(E::c2), r, _mm256_set1_pd(1.0));
  const __m256d y = _mm256_fmadd_pd(p, _mm256_mul_pd(r, r), linear);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

// std::exp of eight floats, every result bit for bit, the edges included.
inline __m256 library_exp(__m256 x) {
  using E = LibraryExp;
  __m256 y = _mm256_set_m128(library_exp4(_mm256_extractf128_ps(x, 1)), library_exp4(_mm256_castps256_ps128(x)));
  // Lanes of magnitude 88 or more (or NaN) are rare: only then the edges.
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  const __m256 edge = _mm256_cmp_ps(magnitude, _mm256_set1_ps(88.0f), _CMP_NLT_UQ);
  if (_mm256_testz_ps(edge, edge)) return y;
  y = _mm256_blendv_ps(y, _mm256_castsi256_ps(_mm256_set1_epi32(1)),
                       _mm256_cmp_ps(x, _mm256_set1_ps(E::last_subnormal), _CMP_LT_OQ));
  y = _mm256_andnot_ps(_mm256_cmp_ps(x, _mm256_set1_ps(E::underflow), _CMP_LT_OQ), y);
  y = _mm256_blendv_ps(y, _mm256_set1_ps(__builtin_inff()), _mm256_cmp_ps(x, _mm256_set1_ps(E::overflow), _CMP_GT_OQ));
  return _mm256_blendv_ps(y, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

}  // namespace quenta::detail
