#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "engine/compute/kernels/exp_avx2.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

// The dot of |q| (as unsigned) with a key row given q's signs, 32 bytes at a
// time, left as eight 32-bit lanes.
inline __m256i dot_lanes(const __m256i* q_abs, const __m256i* q_sign, const std::int8_t* key, int blocks) {
  __m256i acc = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  for (int b = 0; b < blocks; ++b) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + 32 * b));
    const __m256i pairs = _mm256_maddubs_epi16(q_abs[b], _mm256_sign_epi8(k, q_sign[b]));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
  }
  return acc;
}

}  // namespace

float attention_scores_avx2(const std::int8_t* q8, const std::int8_t* keys8, const float* key_scales, int heads,
                            int kv_head, int dk, const int* keys, int count, float score_scale, float* scores) {
  constexpr int kMaxBlocks = 8;  // key rows up to 256 values
  const int blocks = dk / 32;
  __m256i q_abs[kMaxBlocks], q_sign[kMaxBlocks];
  for (int b = 0; b < blocks; ++b) {
    q_sign[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8 + 32 * b));
    q_abs[b] = _mm256_abs_epi8(q_sign[b]);
  }
  const auto row_of = [&](int j) { return static_cast<std::size_t>(keys[j]) * heads + kv_head; };
  __m128 largest4 = _mm_set1_ps(-INFINITY);
  int j = 0;
  for (; j + 4 <= count; j += 4) {
    const std::size_t r0 = row_of(j), r1 = row_of(j + 1), r2 = row_of(j + 2), r3 = row_of(j + 3);
    const __m256i a0 = dot_lanes(q_abs, q_sign, keys8 + r0 * dk, blocks);
    const __m256i a1 = dot_lanes(q_abs, q_sign, keys8 + r1 * dk, blocks);
    const __m256i a2 = dot_lanes(q_abs, q_sign, keys8 + r2 * dk, blocks);
    const __m256i a3 = dot_lanes(q_abs, q_sign, keys8 + r3 * dk, blocks);
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    alignas(16) std::int32_t dots[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(dots), sums);
    scores[j] = static_cast<float>(dots[0]) * key_scales[r0] * score_scale;
    scores[j + 1] = static_cast<float>(dots[1]) * key_scales[r1] * score_scale;
    scores[j + 2] = static_cast<float>(dots[2]) * key_scales[r2] * score_scale;
    scores[j + 3] = static_cast<float>(dots[3]) * key_scales[r3] * score_scale;
    largest4 = _mm_max_ps(largest4, _mm_loadu_ps(scores + j));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, largest4);
  float largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; j < count; ++j) {
    const std::size_t r = row_of(j);
    const __m256i a = dot_lanes(q_abs, q_sign, keys8 + r * dk, blocks);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    scores[j] = static_cast<float>(_mm_cvtsi128_si32(s)) * key_scales[r] * score_scale;
    largest = std::max(largest, scores[j]);
  }
  return largest;
}

namespace {

// Lanes [0, n) of eight (n at most 8).
__m256i first_lanes(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace

float exp_sum_avx2(float* scores, int count, float largest) {
  const __m256 mu = _mm256_set1_ps(largest);
  __m256 total = _mm256_setzero_ps();
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256 p = library_exp(_mm256_sub_ps(_mm256_loadu_ps(scores + j), mu));
    _mm256_storeu_ps(scores + j, p);
    total = _mm256_add_ps(total, p);
  }
  if (j < count) {
    const __m256i lanes = first_lanes(count - j);
    const __m256 p = _mm256_and_ps(library_exp(_mm256_sub_ps(_mm256_maskload_ps(scores + j, lanes), mu)),
                                   _mm256_castsi256_ps(lanes));
    _mm256_maskstore_ps(scores + j, lanes, p);
    total = _mm256_add_ps(total, p);
  }
  __m128 sum = _mm_add_ps(_mm256_castps256_ps128(total), _mm256_extractf128_ps(total, 1));
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
  return _mm_cvtss_f32(sum);
}

void divide_avx2(float* x, int n, float divisor, float* copy) {
  const __m256 d = _mm256_set1_ps(divisor);
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 w = _mm256_div_ps(_mm256_loadu_ps(x + j), d);
    _mm256_storeu_ps(x + j, w);
    if (copy != nullptr) _mm256_storeu_ps(copy + j, w);
  }
  for (; j < n; ++j) {
    x[j] /= divisor;
    if (copy != nullptr) copy[j] = x[j];
  }
}

namespace {

// Output floats [first, first + 8 * Chunks) over every key in one pass, the
// accumulators held in registers.
template <int Chunks>
void value_chunks(const std::int8_t* values8, const float* value_scales, int heads, int kv_head, int dv,
                  const int* keys, int count, const float* weights, int first, float* out) {
  __m256 acc[Chunks];
  for (int c = 0; c < Chunks; ++c) acc[c] = _mm256_setzero_ps();
  for (int j = 0; j < count; ++j) {
    const std::size_t r = static_cast<std::size_t>(keys[j]) * heads + kv_head;
    const std::int8_t* row = values8 + r * dv + first;
    const __m256 w = _mm256_set1_ps(weights[j] * value_scales[r]);
    for (int c = 0; c < Chunks; ++c) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * c));
      acc[c] = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)), acc[c]);
    }
  }
  for (int c = 0; c < Chunks; ++c) _mm256_storeu_ps(out + first + 8 * c, acc[c]);
}

}  // namespace

void attention_values_avx2(const std::int8_t* values8, const float* value_scales, int heads, int kv_head, int dv,
                           const int* keys, int count, const float* weights, float* out) {
  int first = 0;
  for (; first + 64 <= dv; first += 64) value_chunks<8>(values8, value_scales, heads, kv_head, dv, keys, count, weights, first, out);
  for (; first + 32 <= dv; first += 32) value_chunks<4>(values8, value_scales, heads, kv_head, dv, keys, count, weights, first, out);
  for (; first + 8 <= dv; first += 8) value_chunks<1>(values8, value_scales, heads, kv_head, dv, keys, count, weights, first, out);
}

}  // namespace quenta::detail
