#include "engine/compute/kernels/attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/compute/kernels/dot.hpp"
#include "engine/compute/kernels/hadamard.hpp"
#include "engine/compute/kernels/paths.hpp"
#include "engine/compute/kernels/quantize.hpp"

namespace quenta {
namespace {

std::size_t row_of(const CacheView& cache, int slot, int head) {
  return static_cast<std::size_t>(slot) * cache.heads + head;
}

// Dividing by sqrt(n) makes the Hadamard transform length-preserving, so a rotated query and a
// rotated key keep their dot product.
void rotate(float* x, int n, const CpuFeatures& features) {
  hadamard_block(x, n, features);
  const float norm = 1.0f / std::sqrt(static_cast<float>(n));
  for (int i = 0; i < n; ++i) x[i] *= norm;
}

// J-bit codes of rows (n a multiple of 16), least significant bit first, as
// their 8-bit levels.
class CodeDecoder {
 public:
  // Keeps a reference, so the codebook must outlive the decoder. The tables are prepared and read
  // only on the VNNI path.
  CodeDecoder(const CacheCodebook& c, const CpuFeatures& features) : codebook_(c), vnni_(features.has_vnni) {
    if (vnni_) detail::prepare_cache_decoder(c.bits, c.q8.data(), tables_);
  }
  void decode(const std::uint8_t* codes, int n, std::int8_t* out) const {
    if (vnni_) return detail::decode_cache_row_vnni(codes, codebook_.bits, n, tables_, out);
    int eight[8];
    for (int k = 0; k < n / 8; ++k) {
      detail::codes_of_eight(codes, codebook_.bits, k, eight);
      for (int i = 0; i < 8; ++i) out[8 * k + i] = codebook_.q8[eight[i]];
    }
  }

 private:
  const CacheCodebook& codebook_;
  bool vnni_;
  detail::CacheDecoderTables tables_;
};

}  // namespace

// Subtracting the largest score makes every exponent at most 0, so exp cannot overflow and the
// largest term is 1. The scores are replaced by unnormalised weights.
float detail::exp_sum_portable(float* scores, int count, float largest) {
  float total = 0.0f;
  for (int j = 0; j < count; ++j) {
    scores[j] = std::exp(scores[j] - largest);
    total += scores[j];
  }
  return total;
}

namespace {

// One row through the portable steps (J-bit caches, and 8-bit caches whose
// rows the vector path does not take).
void attend_one(const KernelContext& ctx, const CacheView& cache, int kv_head, const int* keys, int count, float* q,
                float scale, float* out, float* probabilities) {
  const CacheCodebook* codebook = ctx.cache;
  const int dk = cache.dk, dv = cache.dv;
  thread_local std::vector<std::int8_t> q8, row8;
  thread_local std::vector<float> weights;
  q8.resize(dk);
  row8.resize(std::max(dk, dv));
  weights.resize(count);
  std::optional<CodeDecoder> decoder;
  if (codebook != nullptr) {
    decoder.emplace(*codebook, ctx.features);
    rotate(q, dk, ctx.features);
  }
  const float q_scale = quantize_vector(q, dk, q8.data(), nullptr, ctx.features);
  const float cache_scale = codebook != nullptr ? codebook->cache_scale : 1.0f;
  const float score_scale = q_scale * scale * cache_scale;
  float largest = -INFINITY;
  for (int j = 0; j < count; ++j) {
    const std::size_t row = row_of(cache, keys[j], kv_head);
    const std::int8_t* k8 = cache.keys8 + row * dk;
    if (codebook != nullptr) {
      decoder->decode(cache.key_codes + row * dk * codebook->bits / 8, dk, row8.data());
      k8 = row8.data();
    }
    const float score = static_cast<float>(dot_i8(q8.data(), k8, dk, ctx.features)) * cache.key_scales[row] *
                        score_scale;
    weights[j] = score;
    largest = std::max(largest, score);
  }
  const float total = ctx.features.has_avx512 ? detail::exp_sum_avx512(weights.data(), count, largest)
                      : ctx.features.has_avx2 ? detail::exp_sum_avx2(weights.data(), count, largest)
                                              : detail::exp_sum_portable(weights.data(), count, largest);
  if (probabilities != nullptr) {
    for (int j = 0; j < count; ++j) probabilities[j] = weights[j] / total;
  }
  std::fill_n(out, dv, 0.0f);
  for (int j = 0; j < count; ++j) {
    const std::size_t row = row_of(cache, keys[j], kv_head);
    const float weight = weights[j] / total * cache.value_scales[row] * cache_scale;
    const std::int8_t* v8 = cache.values8 + row * dv;
    if (codebook != nullptr) {
      decoder->decode(cache.value_codes + row * dv * codebook->bits / 8, dv, row8.data());
      v8 = row8.data();
    }
    for (int i = 0; i < dv; ++i) out[i] += weight * static_cast<float>(v8[i]);
  }
  if (codebook != nullptr) rotate(out, dv, ctx.features);
}

}  // namespace

namespace {

// attend_rows with row i's softmax weights at probabilities_of(i) (null: none).
template <class Probabilities>
void attend_rows_with(const KernelContext& ctx, const CacheView& cache, int kv_head, const int* keys, int count,
                      float* q, std::size_t q_stride, int rows, float scale, float* out, std::size_t out_stride,
                      const Probabilities& probabilities_of) {
  const int dk = cache.dk, dv = cache.dv;
  // 8-bit caches with whole 32-byte key rows take the vector path.
  const bool vector_rows =
      ctx.cache == nullptr && ctx.features.has_avx2 && dk % 32 == 0 && dk <= 256 && dv % 8 == 0;
  if (!vector_rows) {
    for (int i = 0; i < rows; ++i)
      attend_one(ctx, cache, kv_head, keys, count, q + i * q_stride, scale, out + i * out_stride,
                 probabilities_of(i));
    return;
  }
  // Slots 0, 1, 2, ... in order can be scored from the key blocks.
  bool blocked = cache.key_blocks != nullptr;
  for (int j = 0; blocked && j < count; ++j) blocked = keys[j] == j;
  thread_local std::vector<std::int8_t> q8;
  thread_local std::vector<float> weights;
  q8.resize(dk);
  weights.resize(static_cast<std::size_t>(std::min(rows, detail::kAttentionRows)) * count);
  for (int r0 = 0; r0 < rows; r0 += detail::kAttentionRows) {
    const int batch = std::min(detail::kAttentionRows, rows - r0);
    for (int b = 0; b < batch; ++b) {
      const int i = r0 + b;
      const float score_scale = quantize_vector(q + i * q_stride, dk, q8.data(), nullptr, ctx.features) * scale;
      float* w = weights.data() + static_cast<std::size_t>(b) * count;
      const std::size_t head_slots = static_cast<std::size_t>(kv_head) * cache.transposed_stride;
      const float largest =
          blocked ? detail::attention_scores_blocks_avx2(q8.data(), cache.key_blocks + head_slots * dk,
                                                         cache.block_key_scales + head_slots, dk, count,
                                                         score_scale, w)
                  : detail::attention_scores_avx2(q8.data(), cache.keys8, cache.key_scales, cache.heads, kv_head, dk,
                                                  keys, count, score_scale, w);
      const float total = ctx.features.has_avx512 ? detail::exp_sum_avx512(w, count, largest)
                                                  : detail::exp_sum_avx2(w, count, largest);
      // The value scales enter each key's weight here, as in the portable sum.
      detail::softmax_weights_avx2(w, count, total, probabilities_of(i), cache.value_scales, cache.heads, kv_head,
                                   keys);
    }
    detail::attention_values_avx2(cache.values8, cache.heads, kv_head, dv, keys, count, weights.data(), batch,
                                  out + r0 * out_stride, out_stride);
  }
}

}  // namespace

void attend_rows(const KernelContext& ctx, const CacheView& cache, int kv_head, const int* keys, int count, float* q,
                 std::size_t q_stride, int rows, float scale, float* out, std::size_t out_stride,
                 float* probabilities, std::size_t probability_stride) {
  attend_rows_with(ctx, cache, kv_head, keys, count, q, q_stride, rows, scale, out, out_stride, [&](int i) {
    return probabilities == nullptr ? nullptr : probabilities + static_cast<std::size_t>(i) * probability_stride;
  });
}

void attend_rows_into(const KernelContext& ctx, const CacheView& cache, int kv_head, const int* keys, int count,
                      float* q, std::size_t q_stride, int rows, float scale, float* out, std::size_t out_stride,
                      float* const* probability_rows) {
  attend_rows_with(ctx, cache, kv_head, keys, count, q, q_stride, rows, scale, out, out_stride,
                   [&](int i) { return probability_rows[i]; });
}

void attend_row(const KernelContext& ctx, const CacheView& cache, int kv_head, const int* keys, int count,
                float* q, float scale, float* out, float* probabilities) {
  attend_rows(ctx, cache, kv_head, keys, count, q, 0, 1, scale, out, 0, probabilities, 0);
}

namespace {

// The code of a normalised value: how many thresholds lie strictly below it.
int threshold_code(const CacheCodebook& c, float u) {
  // With 2 bits there are 3 thresholds and codes 0..3; a value equal to a threshold keeps the
  // lower code.
  const int limit = (1 << c.bits) - 1;
  int code = 0;
  while (code < limit && c.thresholds[code] < u) ++code;
  return code;
}

// Rotates x in place and returns its norm, which the caller saves as the row's scale.
float store_codes(const CacheCodebook& c, float* x, int n, std::uint8_t* out, const CpuFeatures& features) {
  rotate(x, n, features);
  float squares = 0.0f;
  for (int i = 0; i < n; ++i) squares += x[i] * x[i];
  const float norm = std::sqrt(squares);
  // Codes are ORed in below, so bits from the slot's previous row must be cleared first.
  std::memset(out, 0, static_cast<std::size_t>(n) * c.bits / 8);
  if (norm == 0.0f) return norm;  // a zero row keeps code 0 everywhere; it reads back as zeros
  for (int e = 0; e < n; ++e) {
    const float u = x[e] / norm;
    const unsigned code = static_cast<unsigned>(threshold_code(c, u));
    const int bit = e * c.bits;
    // With 3 bits, element 2 starts at bit 6: its low two bits land here and the third goes into
    // the next byte.
    out[bit >> 3] = static_cast<std::uint8_t>(out[bit >> 3] | (code << (bit & 7)));
    if ((bit & 7) + c.bits > 8) out[(bit >> 3) + 1] = static_cast<std::uint8_t>(out[(bit >> 3) + 1] | (code >> (8 - (bit & 7))));
  }
  return norm;
}

}  // namespace

// Overwrites whatever the slot held. In codebook mode k and v are left rotated, and the 8-bit
// arrays and the transposed copy are not written.
void cache_store(const KernelContext& ctx, const CacheView& cache, int slot, int kv_head, float* k, float* v) {
  const std::size_t row = row_of(cache, slot, kv_head);
  if (ctx.cache != nullptr) {
    const CacheCodebook& c = *ctx.cache;
    cache.key_scales[row] = store_codes(c, k, cache.dk, cache.key_codes + row * cache.dk * c.bits / 8, ctx.features);
    cache.value_scales[row] =
        store_codes(c, v, cache.dv, cache.value_codes + row * cache.dv * c.bits / 8, ctx.features);
    return;
  }
  cache.key_scales[row] = quantize_vector(k, cache.dk, cache.keys8 + row * cache.dk, nullptr, ctx.features);
  std::int8_t* values = cache.values8 + row * cache.dv;
  cache.value_scales[row] = quantize_vector(v, cache.dv, values, nullptr, ctx.features);
  if (cache.values8_t != nullptr) {
    for (int i = 0; i < cache.dv; ++i)
      cache.values8_t[static_cast<std::size_t>(kv_head * cache.dv + i) * cache.transposed_stride + slot] = values[i];
  }
}

}  // namespace quenta
