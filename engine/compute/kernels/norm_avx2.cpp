#include <immintrin.h>

#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/paths.hpp"

// Built without contraction of multiplies and adds into fused ones, so that
// every step rounds as in the portable loops: the results are the same bit
// for bit.
namespace quenta::detail {
namespace {

// Eight binary16 values to floats, exactly: the magnitude's bits moved into
// place and scaled by 2^112 (normal and subnormal halves alike), infinities
// and NaN rebuilt with their payload, the sign put back.
inline __m256 halves_to_floats(const std::uint16_t* h) {
  const __m256i bits = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(0x7FFF));
  const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(bits, _mm256_set1_epi32(0x8000)), 16);
  __m256 value = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_slli_epi32(magnitude, 13)),
                               _mm256_castsi256_ps(_mm256_set1_epi32((127 + 112) << 23)));
  const __m256i special = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7BFF));
  const __m256i rebuilt = _mm256_or_si256(_mm256_set1_epi32(0x7F800000), _mm256_slli_epi32(_mm256_and_si256(magnitude, _mm256_set1_epi32(0x3FF)), 13));
  value = _mm256_blendv_ps(value, _mm256_castsi256_ps(rebuilt), _mm256_castsi256_ps(special));
  return _mm256_or_ps(value, _mm256_castsi256_ps(sign));
}

}  // namespace

void rms_norm_avx2(const float* x, const std::uint16_t* weight_or_null, float* y, int n) {
  // The portable sum: eight lanes, then the tail.
  __m256 lanes = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    lanes = _mm256_add_ps(lanes, _mm256_mul_ps(v, v));
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, lanes);
  float sum = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
  for (int t = i; t < n; ++t) sum += x[t] * x[t];
  const float inv = inverse_rms(sum, n);
  const __m256 scale = _mm256_set1_ps(inv), one = _mm256_set1_ps(1.0f);
  for (i = 0; i + 8 <= n; i += 8) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), scale);
    if (weight_or_null != nullptr) v = _mm256_mul_ps(v, _mm256_add_ps(one, halves_to_floats(weight_or_null + i)));
    _mm256_storeu_ps(y + i, v);
  }
  for (; i < n; ++i)
    y[i] = weight_or_null != nullptr ? x[i] * inv * (1.0f + half_to_float(weight_or_null[i])) : x[i] * inv;
}

}  // namespace quenta::detail
