#include "engine/compute/memory/attention_cache.hpp"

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
  return v;
}

void size_attention_cache(AttentionCache& cache, const CacheShape& shape, std::int32_t heads, std::int32_t capacity) {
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
  }
}

}  // namespace quenta
