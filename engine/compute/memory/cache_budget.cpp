#include "engine/compute/memory/cache_budget.hpp"

#include <algorithm>
#include <bit>

namespace quenta {
namespace {

std::size_t align64(std::size_t offset) { return (offset + 63) & ~std::size_t{63}; }

// Hands out 64-byte aligned regions one after the other.
struct RegionCursor {
  std::size_t end = 0;
  std::size_t take(std::size_t bytes) {
    const std::size_t at = align64(end);
    end = at + bytes;
    return at;
  }
};

}  // namespace

bool layer_is_global(const DecoderShape& shape, const WindowSettings& windows, std::int32_t layer) {
  if (windows.local_window == 0) return true;
  return layer >= 0 && layer < 64 && ((shape.global_layer_mask >> layer) & 1u) != 0;
}

WindowSettings cache_budget(const DecoderShape& s) {
  const std::int64_t budget = sequence_budget_bytes;
  const std::int64_t kv = s.kv_heads;
  const std::int64_t pair = static_cast<std::int64_t>(s.key_size) + s.value_size;
  const std::int64_t per_layer =
      (s.cache_bits == 0 ? kv * pair : s.cache_bits * kv * pair / 8) + kv * 2 * 4;
  const std::int64_t per_memory = static_cast<std::int64_t>(s.memories) * (s.width + s.width / 32 * 4);
  const std::int64_t layers = s.layers;
  const std::int64_t global_layers =
      layers >= 64 ? std::popcount(s.global_layer_mask)
                   : std::popcount(s.global_layer_mask & ((std::uint64_t{1} << layers) - 1));
  const std::int64_t n_ctx = s.max_positions;

  WindowSettings w;
  std::int64_t positions = 0;
  if (s.local_window != 0) {
    const std::int64_t local = std::min<std::int64_t>(s.local_window, n_ctx);
    w.local_window = static_cast<std::int32_t>(local);
    if (global_layers == 0) {
      positions = n_ctx;
    } else {
      const std::int64_t rest = budget - (per_layer * (layers - global_layers) + per_memory) * local;
      const std::int64_t per_position = per_layer * global_layers;
      positions = rest < per_position ? 0 : rest / per_position;
    }
  } else {
    const std::int64_t per_position = per_layer * layers + per_memory;
    positions = (per_position <= 0 || per_position > budget) ? 0 : budget / per_position;
  }
  if (s.window_limit != 0) {
    positions = std::min<std::int64_t>(positions, s.window_limit);
    if (w.local_window != 0 && s.window_limit < w.local_window) w.local_window = s.window_limit;
  }
  w.global_window = static_cast<std::int32_t>(
      std::min<std::int64_t>(n_ctx, std::max<std::int64_t>(min_global_window, positions / 32 * 32)));
  w.memory_window = w.local_window != 0 ? w.local_window : w.global_window;
  w.max_window = std::max(w.local_window, w.global_window);
  return w;
}

ArenaLayout layout_arena(const DecoderShape& s, const WindowSettings& windows, std::int32_t sequence_limit) {
  ArenaLayout layout;
  RegionCursor cursor;
  const std::size_t kv = static_cast<std::size_t>(s.kv_heads);
  const std::size_t dk = static_cast<std::size_t>(s.key_size);
  const std::size_t dv = static_cast<std::size_t>(s.value_size);
  const std::size_t bits = static_cast<std::size_t>(s.cache_bits);
  layout.layers.resize(static_cast<std::size_t>(std::max(s.layers, 0)));
  for (std::int32_t l = 0; l < s.layers; ++l) {
    LayerRegions& r = layout.layers[static_cast<std::size_t>(l)];
    const std::int32_t window = layer_is_global(s, windows, l) ? windows.global_window : windows.local_window;
    r.capacity = std::max(0, std::min(window, sequence_limit));
    r.transposed_stride = (r.capacity + 63) / 64 * 64;
    const std::size_t rows = static_cast<std::size_t>(r.capacity) * kv;
    if (bits == 0) {
      r.keys = cursor.take(rows * dk);
      r.values = cursor.take(rows * dv);
      r.transposed = cursor.take(kv * dv * static_cast<std::size_t>(r.transposed_stride));
    } else {
      r.key_codes = cursor.take(rows * dk * bits / 8);
      r.value_codes = cursor.take(rows * dv * bits / 8);
    }
    r.key_scales = cursor.take(rows * sizeof(float));
    r.value_scales = cursor.take(rows * sizeof(float));
  }
  layout.memory_rows = std::max(0, std::min(sequence_limit, windows.memory_window));
  const std::size_t memory_rows =
      static_cast<std::size_t>(std::max(s.memories, 0)) * static_cast<std::size_t>(layout.memory_rows);
  const std::size_t d = static_cast<std::size_t>(std::max(s.width, 0));
  layout.memory_values = cursor.take(memory_rows * d);
  layout.memory_scales = cursor.take(memory_rows * (d / 32) * sizeof(float));
  layout.size = cursor.end;
  return layout;
}

std::size_t conv_state_size(const DecoderShape& s) {
  if (!s.short_conv) return 0;
  const std::size_t row = static_cast<std::size_t>(s.heads) * static_cast<std::size_t>(s.key_size) +
                          static_cast<std::size_t>(s.kv_heads) * static_cast<std::size_t>(s.key_size) +
                          static_cast<std::size_t>(s.kv_heads) * static_cast<std::size_t>(s.value_size);
  return static_cast<std::size_t>(s.layers) * 2 * row;
}

}  // namespace quenta
