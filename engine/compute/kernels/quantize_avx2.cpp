#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/layout_avx2.hpp"
#include "engine/compute/kernels/quantize_avx2.hpp"

namespace quenta::detail {
namespace {

// The three butterfly stages inside one register (spans 1, 2, 4): lanes whose
// span bit is clear get a + b, the others a - b, a being the lower lane. Each
// lane sees the same operands as in the portable loop, so the sums are equal.
inline __m256 butterflies_in_register(__m256 v) {
  __m256 s = _mm256_permute_ps(v, 0xB1);
  v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xAA);
  s = _mm256_permute_ps(v, 0x4E);
  v = _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xCC);
  s = _mm256_permute2f128_ps(v, v, 0x01);
  return _mm256_blend_ps(_mm256_add_ps(v, s), _mm256_sub_ps(s, v), 0xF0);
}

// lroundf (half away from zero) clamped to [-127, 127]: truncate, then step
// away from zero when the dropped fraction is at least one half. A NaN ends
// at -127, as the clamped lroundf does.
inline __m256i round_away(__m256 v) {
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 sign = _mm256_and_ps(v, _mm256_set1_ps(-0.0f));
  const __m256 fraction = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(v, t));
  const __m256 step = _mm256_and_ps(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                                    _mm256_or_ps(_mm256_set1_ps(1.0f), sign));
  const __m256 r = _mm256_add_ps(t, step);
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f)));
}

// (A NaN input is passed over, as std::max(largest, value) passes over it:
// the maxima below keep their second operand when the first is NaN.)
inline float largest_of(__m256 m) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline std::int32_t sum_of(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Four vectors of 8 values in [-127, 127] as 32 bytes in element order.
inline __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace

void hadamard_avx2(float* v, int n) {
  for (int i = 0; i < n; i += 8) _mm256_storeu_ps(v + i, butterflies_in_register(_mm256_loadu_ps(v + i)));
  for (int h = 8; h < n; h <<= 1) {
    for (int s = 0; s < n; s += 2 * h) {
      for (int i = s; i < s + h; i += 8) {
        const __m256 a = _mm256_loadu_ps(v + i);
        const __m256 b = _mm256_loadu_ps(v + i + h);
        _mm256_storeu_ps(v + i, _mm256_add_ps(a, b));
        _mm256_storeu_ps(v + i + h, _mm256_sub_ps(a, b));
      }
    }
  }
}

float quantize_vector_avx2(const float* x, int n, std::int8_t* out, std::int32_t* sum) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 largest = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) largest = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), magnitude), largest);
  float m = largest_of(largest);
  for (; i < n; ++i) m = std::max(m, std::fabs(x[i]));
  const float scale = m > 0.0f ? m * kInv127 : 1.0f;
  const __m256 s = _mm256_set1_ps(scale);
  __m256i total = _mm256_setzero_si256();
  for (i = 0; i + 32 <= n; i += 32) {
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
      q[k] = round_away(_mm256_div_ps(_mm256_loadu_ps(x + i + 8 * k), s));
      total = _mm256_add_epi32(total, q[k]);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), pack32(q[0], q[1], q[2], q[3]));
  }
  std::int32_t tail = 0;
  for (; i < n; ++i) {
    const long q = std::clamp(std::lroundf(x[i] / scale), -127L, 127L);
    out[i] = static_cast<std::int8_t>(q);
    tail += static_cast<std::int32_t>(q);
  }
  if (sum != nullptr) *sum = sum_of(total) + tail;
  return scale;
}

// One group entirely in registers: the portable butterflies, scaling,
// division and rounding, so the values are identical.
float quantize_group_avx2(const float* x, int available, std::int8_t* out, std::int32_t* sum, RowLayout layout) {
  alignas(32) float padded[kGroupSize];
  if (available < kGroupSize) {
    std::memcpy(padded, x, sizeof(float) * static_cast<std::size_t>(available));
    std::fill(padded + available, padded + kGroupSize, 0.0f);
    x = padded;
  }
  __m256 v[16];
  for (int i = 0; i < 16; ++i) v[i] = butterflies_in_register(_mm256_loadu_ps(x + 8 * i));
  for (int h = 1; h < 16; h <<= 1) {
    for (int s = 0; s < 16; s += 2 * h) {
      for (int i = s; i < s + h; ++i) {
        const __m256 a = v[i], b = v[i + h];
        v[i] = _mm256_add_ps(a, b);
        v[i + h] = _mm256_sub_ps(a, b);
      }
    }
  }
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 largest = _mm256_setzero_ps();
  for (auto& r : v) {
    r = _mm256_mul_ps(r, _mm256_set1_ps(kInvRootGroup));
    largest = _mm256_max_ps(_mm256_and_ps(r, magnitude), largest);
  }
  const float m = largest_of(largest);
  const float scale = m > 0.0f ? m * kInv127 : 1.0f;
  const __m256 s = _mm256_set1_ps(scale);
  __m256i total = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i) {
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
      q[k] = round_away(_mm256_div_ps(v[4 * i + k], s));
      total = _mm256_add_epi32(total, q[k]);
    }
    store_in_layout(pack32(q[0], q[1], q[2], q[3]), i, layout, out);
  }
  if (sum != nullptr) *sum = sum_of(total);
  return scale;
}

}  // namespace quenta::detail
