#include "engine/compute/memory/attention_cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/norm.hpp"

namespace quenta {

CacheView AttentionCache::view() {
  CacheView v;
  if (shape.bits == 0) {
    v.keys8 = keys8.data();
    v.values8 = values8.data();
    v.values8_t = values8_t.data();
  } else {
    v.key_codes = key_codes.data();
    v.value_codes = value_codes.data();
  }
  v.key_scales = key_scales.data();
  v.value_scales = value_scales.data();
  v.heads = heads;
  v.dk = shape.key_size;
  v.dv = shape.value_size;
  v.transposed_stride = capacity16;
  if (has_key_blocks) {
    v.key_blocks = key_blocks.data();
    v.block_key_scales = block_key_scales.data();
  }
  return v;
}

void size_attention_cache(AttentionCache& cache, const CacheShape& shape, std::int32_t heads, std::int32_t capacity) {
  cache.has_key_blocks = false;
  cache.shape = shape;
  cache.heads = heads;
  cache.capacity = capacity;
  cache.capacity16 = (capacity + 15) / 16 * 16;
  const std::size_t rows = static_cast<std::size_t>(capacity) * static_cast<std::size_t>(heads);
  const auto dk = static_cast<std::size_t>(shape.key_size);
  const auto dv = static_cast<std::size_t>(shape.value_size);
  if (shape.bits == 0) {
    cache.keys8.reserve(rows * dk);
    cache.values8.reserve(rows * dv);
    const std::size_t transposed = static_cast<std::size_t>(heads) * dv * static_cast<std::size_t>(cache.capacity16);
    if (transposed != 0) std::memset(cache.values8_t.reserve(transposed), 0, transposed);
  } else {
    const auto bits = static_cast<std::size_t>(shape.bits);
    cache.key_codes.reserve(rows * dk * bits / 8);
    cache.value_codes.reserve(rows * dv * bits / 8);
  }
  cache.key_scales.reserve(rows);
  cache.value_scales.reserve(rows);
}

void build_key_blocks(AttentionCache& cache) {
  if (cache.shape.bits != 0) return;
  const auto dk = static_cast<std::size_t>(cache.shape.key_size);
  const auto slots = static_cast<std::size_t>(cache.capacity16);
  const auto heads = static_cast<std::size_t>(cache.heads);
  std::int8_t* blocks = cache.key_blocks.reserve(heads * slots * dk);
  float* scales = cache.block_key_scales.reserve(heads * slots);
  std::memset(blocks, 0, heads * slots * dk);
  std::fill_n(scales, heads * slots, 0.0f);
  for (std::size_t p = 0; p < static_cast<std::size_t>(cache.capacity); ++p) {
    for (std::size_t h = 0; h < heads; ++h) {
      const std::int8_t* key = cache.keys8.data() + (p * heads + h) * dk;
      std::int8_t* block = blocks + (h * slots + p / 8 * 8) * dk + p % 8 * 4;
      for (std::size_t e = 0; e < dk; e += 4) std::memcpy(block + e * 8, key + e, 4);
      scales[h * slots + p] = cache.key_scales.data()[p * heads + h];
    }
  }
  cache.has_key_blocks = true;
}

AttentionCache& encoder_cache(PipelineCaches& caches, std::int32_t heads, std::int32_t positions) {
  size_attention_cache(caches.encoder, caches.shape, heads, positions);
  return caches.encoder;
}

void add_position_code(const Parallel& parallel, float* rows, std::int32_t positions, std::int32_t width,
                       float position_gain) {
  const std::int32_t half = width / 2;
  const float gate = 1.0f / (1.0f + std::exp(-position_gain));
  // A width of 2 has one frequency; its rate is 1 rather than 0/0.
  const float step = std::log(10000.0f) / static_cast<float>(std::max(half - 1, 1));
  parallel.run(positions, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      float* row = rows + t * width;
      for (std::int32_t i = 0; i < half; ++i) {
        const float angle = static_cast<float>(t) * std::exp(-static_cast<float>(i) * step);
        row[i] += gate * std::sin(angle);
        row[half + i] += gate * std::cos(angle);
      }
    }
  });
}

void prepare_cross_memory(KernelContext& ctx, PipelineCaches& caches, std::span<const CrossLayerWeights> layers,
                          float position_gain, const float* encoder_output, std::int32_t positions,
                          std::int32_t width, std::int32_t heads) {
  const std::size_t t_count = static_cast<std::size_t>(positions);
  float* x = caches.positioned.reserve(t_count * static_cast<std::size_t>(width));
  std::memcpy(x, encoder_output, t_count * static_cast<std::size_t>(width) * sizeof(float));
  add_position_code(ctx.parallel, x, positions, width, position_gain);

  const std::int32_t dk = caches.shape.key_size;
  const std::int32_t dv = caches.shape.value_size;
  const std::size_t key_row = static_cast<std::size_t>(heads) * static_cast<std::size_t>(dk);
  const std::size_t value_row = static_cast<std::size_t>(heads) * static_cast<std::size_t>(dv);
  float* keys = caches.keys.reserve(t_count * key_row);
  float* values = caches.values.reserve(t_count * value_row);
  caches.cross.resize(layers.size());
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const CrossLayerWeights& w = layers[l];
    linear(ctx, x, *w.keys, keys, positions);
    linear(ctx, x, *w.values, values, positions);
    AttentionCache& cache = caches.cross[l];
    size_attention_cache(cache, caches.shape, heads, positions);
    const CacheView view = cache.view();
    ctx.parallel.run(positions, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t) {
        for (std::int32_t h = 0; h < heads; ++h) {
          float* k = keys + static_cast<std::size_t>(t) * key_row + static_cast<std::size_t>(h * dk);
          float* v = values + static_cast<std::size_t>(t) * value_row + static_cast<std::size_t>(h * dv);
          rms_norm(k, w.key_norm, k, dk, ctx.features);
          cache_store(ctx, view, static_cast<int>(t), h, k, v);
        }
      }
    });
    build_key_blocks(cache);
  }
}

}  // namespace quenta
