#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>

#include "engine/compute/kernels/exp_avx2.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

// The dot of |q| (as unsigned) with a key row given q's signs, 32 bytes at a
// time, left as eight 32-bit lanes.
template <int Blocks>
inline __m256i dot_lanes(const __m256i* q_abs, const __m256i* q_sign, const std::int8_t* key) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  for (int b = 0; b < Blocks; ++b) {
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + 32 * b));
    const __m256i pairs = _mm256_maddubs_epi16(q_abs[b], _mm256_sign_epi8(k, q_sign[b]));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
  }
  return acc;
}

// Eight keys' lanes (as four pairwise horizontal sums) to their eight sums, in key order.
inline __m256i sum_lanes(const __m256i* pairs) {
  const __m256i low = _mm256_hadd_epi32(pairs[0], pairs[1]), high = _mm256_hadd_epi32(pairs[2], pairs[3]);
  return _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20), _mm256_permute2x128_si256(low, high, 0x31));
}

// Key rows of Blocks x 32 values, eight keys at a time; each score rounded as
// (float(dot) x key scale) x score_scale.
template <int Blocks>
float scores_of(const std::int8_t* q8, const std::int8_t* keys8, const float* key_scales, int heads, int kv_head,
                const int* keys, int count, float score_scale, float* scores) {
  constexpr int dk = 32 * Blocks;
  __m256i q_abs[Blocks], q_sign[Blocks];
  for (int b = 0; b < Blocks; ++b) {
    q_sign[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8 + 32 * b));
    q_abs[b] = _mm256_abs_epi8(q_sign[b]);
  }
  const __m256 scale = _mm256_set1_ps(score_scale);
  const __m256i head = _mm256_set1_epi32(kv_head), stride = _mm256_set1_epi32(heads);
  __m256 largest8 = _mm256_set1_ps(-INFINITY);
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256i rows =
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + j)), stride),
                         head);
    alignas(32) std::int32_t row[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(row), rows);
    __m256i pairs[4];
    for (int i = 0; i < 4; ++i) {
      pairs[i] = _mm256_hadd_epi32(dot_lanes<Blocks>(q_abs, q_sign, keys8 + static_cast<std::size_t>(row[2 * i]) * dk),
                                   dot_lanes<Blocks>(q_abs, q_sign, keys8 + static_cast<std::size_t>(row[2 * i + 1]) * dk));
    }
    const __m256 k = _mm256_i32gather_ps(key_scales, rows, 4);
    const __m256 score = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sum_lanes(pairs)), k), scale);
    _mm256_storeu_ps(scores + j, score);
    largest8 = _mm256_max_ps(largest8, score);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest8);
  float largest = *std::max_element(lanes, lanes + 8);
  for (; j < count; ++j) {
    const std::size_t r = static_cast<std::size_t>(keys[j]) * heads + kv_head;
    const __m256i a = dot_lanes<Blocks>(q_abs, q_sign, keys8 + r * dk);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    scores[j] = static_cast<float>(_mm_cvtsi128_si32(s)) * key_scales[r] * score_scale;
    largest = std::max(largest, scores[j]);
  }
  return largest;
}

}  // namespace

float attention_scores_avx2(const std::int8_t* q8, const std::int8_t* keys8, const float* key_scales, int heads,
                            int kv_head, int dk, const int* keys, int count, float score_scale, float* scores) {
  using Scores = float (*)(const std::int8_t*, const std::int8_t*, const float*, int, int, const int*, int, float,
                           float*);
  static constexpr auto by_blocks = []<std::size_t... B>(std::index_sequence<B...>) {
    return std::array<Scores, sizeof...(B)>{&scores_of<static_cast<int>(B) + 1>...};
  }(std::make_index_sequence<8>{});
  return by_blocks[dk / 32 - 1](q8, keys8, key_scales, heads, kv_head, keys, count, score_scale, scores);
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
