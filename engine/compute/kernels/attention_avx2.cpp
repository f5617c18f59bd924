#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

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

// Key rows of Blocks x 32 values, four keys at a time (eight ran slower: too
// few registers); each score rounded as (float(dot) x key scale) x score_scale.
template <int Blocks>
float scores_of(const std::int8_t* q8, const std::int8_t* keys8, const float* key_scales, int heads, int kv_head,
                const int* keys, int count, float score_scale, float* scores) {
  constexpr int dk = 32 * Blocks;
  __m256i q_abs[Blocks], q_sign[Blocks];
  for (int b = 0; b < Blocks; ++b) {
    q_sign[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8 + 32 * b));
    q_abs[b] = _mm256_abs_epi8(q_sign[b]);
  }
  const __m128 scale = _mm_set1_ps(score_scale);
  const auto row_of = [&](int j) { return static_cast<std::size_t>(keys[j]) * heads + kv_head; };
  __m128 largest4 = _mm_set1_ps(-INFINITY);
  int j = 0;
  for (; j + 4 <= count; j += 4) {
    const std::size_t r0 = row_of(j), r1 = row_of(j + 1), r2 = row_of(j + 2), r3 = row_of(j + 3);
    const __m256i h =
        _mm256_hadd_epi32(_mm256_hadd_epi32(dot_lanes<Blocks>(q_abs, q_sign, keys8 + r0 * dk),
                                            dot_lanes<Blocks>(q_abs, q_sign, keys8 + r1 * dk)),
                          _mm256_hadd_epi32(dot_lanes<Blocks>(q_abs, q_sign, keys8 + r2 * dk),
                                            dot_lanes<Blocks>(q_abs, q_sign, keys8 + r3 * dk)));
    const __m128i dots = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    const __m128 k = _mm_setr_ps(key_scales[r0], key_scales[r1], key_scales[r2], key_scales[r3]);
    const __m128 score = _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(dots), k), scale);
    _mm_storeu_ps(scores + j, score);
    largest4 = _mm_max_ps(largest4, score);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, largest4);
  float largest = *std::max_element(lanes, lanes + 4);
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

// The integer dots of q with two blocks of eight positions' keys, q's quads
// as |q| bytes and sign bytes broadcast to every position.
template <int Quads>
inline void block_dots(const std::int32_t* q_abs, const std::int32_t* q_sign, const std::int8_t* first,
                       const std::int8_t* second, __m256i& dots0, __m256i& dots1) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  for (int e = 0; e < Quads; ++e) {
    const __m256i magnitude = _mm256_set1_epi32(q_abs[e]), sign = _mm256_set1_epi32(q_sign[e]);
    const __m256i k0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(first + 32 * e));
    const __m256i k1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(second + 32 * e));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_maddubs_epi16(magnitude, _mm256_sign_epi8(k0, sign)), ones));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_maddubs_epi16(magnitude, _mm256_sign_epi8(k1, sign)), ones));
  }
  dots0 = acc0;
  dots1 = acc1;
}

template <int Quads>
float scores_of_blocks(const std::int8_t* q8, const std::int8_t* blocks, const float* key_scales, int count,
                       float score_scale, float* scores) {
  constexpr std::size_t block = static_cast<std::size_t>(32) * Quads;  // 8 positions x dk bytes
  std::int32_t q_abs[Quads], q_sign[Quads];
  for (int e = 0; e < Quads; ++e) {
    std::int8_t magnitude[4];
    for (int t = 0; t < 4; ++t) magnitude[t] = static_cast<std::int8_t>(std::abs(q8[4 * e + t]));
    std::memcpy(&q_abs[e], magnitude, 4);
    std::memcpy(&q_sign[e], q8 + 4 * e, 4);
  }
  const __m256 scale = _mm256_set1_ps(score_scale);
  const auto score_of = [&](__m256i dots, int j) {
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dots), _mm256_loadu_ps(key_scales + j)), scale);
  };
  __m256 largest8 = _mm256_set1_ps(-INFINITY);
  int j = 0;
  __m256i d0, d1;
  for (; j + 16 <= count; j += 16) {
    const std::int8_t* first = blocks + static_cast<std::size_t>(j / 8) * block;
    block_dots<Quads>(q_abs, q_sign, first, first + block, d0, d1);
    const __m256 s0 = score_of(d0, j), s1 = score_of(d1, j + 8);
    _mm256_storeu_ps(scores + j, s0);
    _mm256_storeu_ps(scores + j + 8, s1);
    largest8 = _mm256_max_ps(largest8, _mm256_max_ps(s0, s1));
  }
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, largest8);
  float largest = *std::max_element(lanes, lanes + 8);
  if (j < count) {  // the last, padded blocks (the layout holds whole 16s): their zero keys are left out
    const std::int8_t* first = blocks + static_cast<std::size_t>(j / 8) * block;
    block_dots<Quads>(q_abs, q_sign, first, first + block, d0, d1);
    _mm256_store_ps(lanes, score_of(d0, j));
    _mm256_store_ps(lanes + 8, score_of(d1, j + 8));
    for (int t = 0; j + t < count; ++t) {
      scores[j + t] = lanes[t];
      largest = std::max(largest, lanes[t]);
    }
  }
  return largest;
}

}  // namespace

float attention_scores_blocks_avx2(const std::int8_t* q8, const std::int8_t* blocks, const float* key_scales, int dk,
                                   int count, float score_scale, float* scores) {
  using Scores = float (*)(const std::int8_t*, const std::int8_t*, const float*, int, float, float*);
  static constexpr auto by_blocks = []<std::size_t... B>(std::index_sequence<B...>) {
    return std::array<Scores, sizeof...(B)>{&scores_of_blocks<8 * (static_cast<int>(B) + 1)>...};
  }(std::make_index_sequence<8>{});
  return by_blocks[dk / 32 - 1](q8, blocks, key_scales, count, score_scale, scores);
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

void softmax_weights_avx2(float* p, int count, float total, float* probabilities, const float* value_scales,
                          int heads, int kv_head, const int* keys) {
  const __m256 d = _mm256_set1_ps(total);
  const __m256i head = _mm256_set1_epi32(kv_head), stride = _mm256_set1_epi32(heads);
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256 w = _mm256_div_ps(_mm256_loadu_ps(p + j), d);
    if (probabilities != nullptr) _mm256_storeu_ps(probabilities + j, w);
    const __m256i rows =
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + j)), stride),
                         head);
    _mm256_storeu_ps(p + j, _mm256_mul_ps(w, _mm256_i32gather_ps(value_scales, rows, 4)));
  }
  for (; j < count; ++j) {
    const float w = p[j] / total;
    if (probabilities != nullptr) probabilities[j] = w;
    p[j] = w * value_scales[static_cast<std::size_t>(keys[j]) * heads + kv_head];
  }
}

namespace {

// Output floats [first, first + 8 * Chunks) of one row over every key in one
// pass, the accumulators held in registers.
template <int Chunks>
void value_chunks(const std::int8_t* values8, int heads, int kv_head, int dv, const int* keys, int count,
                  const float* weights, int first, float* out) {
  __m256 acc[Chunks];
  for (int c = 0; c < Chunks; ++c) acc[c] = _mm256_setzero_ps();
  for (int j = 0; j < count; ++j) {
    const std::int8_t* row = values8 + (static_cast<std::size_t>(keys[j]) * heads + kv_head) * dv + first;
    const __m256 w = _mm256_set1_ps(weights[j]);
    for (int c = 0; c < Chunks; ++c) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * c));
      acc[c] = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(v)), acc[c]);
    }
  }
  for (int c = 0; c < Chunks; ++c) _mm256_storeu_ps(out + first + 8 * c, acc[c]);
}

// The same for kRows rows at once and Chunks chunks: each converted
// value vector serves every row, each row's sums taken in the same order.
template <int kRows, int Chunks>
void value_rows(const std::int8_t* values8, int heads, int kv_head, int dv, const int* keys, int count,
                const float* weights, int first, float* out, std::size_t out_stride) {
  // Unrolled outright, so that the accumulators stay in registers.
  __m256 acc[kRows][Chunks];
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i)
#pragma GCC unroll 2
    for (int c = 0; c < Chunks; ++c) acc[i][c] = _mm256_setzero_ps();
  for (int j = 0; j < count; ++j) {
    const std::int8_t* row = values8 + (static_cast<std::size_t>(keys[j]) * heads + kv_head) * dv + first;
    __m256 v[Chunks];
#pragma GCC unroll 2
    for (int c = 0; c < Chunks; ++c)
      v[c] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * c))));
#pragma GCC unroll 8
    for (int i = 0; i < kRows; ++i) {
      const __m256 w = _mm256_broadcast_ss(weights + static_cast<std::size_t>(i) * count + j);
#pragma GCC unroll 2
      for (int c = 0; c < Chunks; ++c) acc[i][c] = _mm256_fmadd_ps(w, v[c], acc[i][c]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < kRows; ++i)
#pragma GCC unroll 2
    for (int c = 0; c < Chunks; ++c) _mm256_storeu_ps(out + i * out_stride + first + 8 * c, acc[i][c]);
}

// Chunks of 16 outputs: up to 12 accumulators, two value vectors and a weight in registers.
template <int kRows>
void value_rows(const std::int8_t* values8, int heads, int kv_head, int dv, const int* keys, int count,
                const float* weights, float* out, std::size_t out_stride) {
  constexpr int kChunks = 2;
  int first = 0;
  for (; first + 8 * kChunks <= dv; first += 8 * kChunks)
    value_rows<kRows, kChunks>(values8, heads, kv_head, dv, keys, count, weights, first, out, out_stride);
  if (first < dv) value_rows<kRows, 1>(values8, heads, kv_head, dv, keys, count, weights, first, out, out_stride);
}

}  // namespace

void attention_values_avx2(const std::int8_t* values8, int heads, int kv_head, int dv, const int* keys, int count,
                           const float* weights, int rows, float* out, std::size_t out_stride) {
  using Rows = void (*)(const std::int8_t*, int, int, int, const int*, int, const float*, float*, std::size_t);
  static constexpr Rows by_rows[] = {nullptr, nullptr, value_rows<2>, value_rows<3>, value_rows<4>, value_rows<5>,
                                     value_rows<6>};
  static_assert(std::size(by_rows) == kAttentionRows + 1);
  if (rows > 1) return by_rows[rows](values8, heads, kv_head, dv, keys, count, weights, out, out_stride);
  int first = 0;
  for (; first + 64 <= dv; first += 64) value_chunks<8>(values8, heads, kv_head, dv, keys, count, weights, first, out);
  for (; first + 32 <= dv; first += 32) value_chunks<4>(values8, heads, kv_head, dv, keys, count, weights, first, out);
  for (; first + 8 <= dv; first += 8) value_chunks<1>(values8, heads, kv_head, dv, keys, count, weights, first, out);
}

}  // namespace quenta::detail
