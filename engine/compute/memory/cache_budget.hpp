#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenta {

// What the decoder's attention memory depends on, from the archive header.
struct DecoderShape {
  std::int32_t layers = 0;               // L
  std::int32_t heads = 0;                // H (query heads)
  std::int32_t kv_heads = 0;             // Hkv
  std::int32_t key_size = 0;             // dk
  std::int32_t value_size = 0;           // dv
  std::int32_t width = 0;                // d
  std::int32_t cache_bits = 0;           // J: 0 (8-bit cache), 2, 3 or 4
  std::int32_t memories = 0;             // K n-gram memories
  std::uint64_t global_layer_mask = 0;   // bit l set: layer l attends globally
  std::int32_t local_window = 0;         // header window of local layers; 0 = none
  std::int32_t max_positions = 0;        // n_ctx, the maximum decoder positions
  std::int32_t window_limit = 0;         // cap on the windows; 0 = none
  bool short_conv = false;               // the model has the short convolution
};

// The decoder's attention windows, fixed at load time.
struct WindowSettings {
  std::int32_t global_window = 0;
  std::int32_t local_window = 0;   // 0 when the model has no local layers
  std::int32_t memory_window = 0;  // rows per n-gram memory
  std::int32_t max_window = 0;
};

// Bytes of one sequence's cache block that the windows are sized to.
inline constexpr std::int64_t sequence_budget_bytes = 0xB80000;
inline constexpr std::int32_t min_global_window = 160;

// Windows that fit every layer's cache and the n-gram memories of one
// sequence into the budget, never below 160 global positions (or n_ctx).
WindowSettings cache_budget(const DecoderShape& shape);

// True when layer l attends globally (mask bit set, or no local window).
bool layer_is_global(const DecoderShape& shape, const WindowSettings& windows, std::int32_t layer);

// Byte offsets, from the block's base, of one layer's cache regions; every
// region starts on a 64-byte boundary. 8-bit caches use keys, values,
// transposed values and the scales; J-bit caches use the codes and the scales.
struct LayerRegions {
  std::int32_t capacity = 0;            // slots: min(window, sequence limit)
  std::int32_t transposed_stride = 0;   // capacity rounded up to 64
  std::size_t keys = 0;
  std::size_t values = 0;
  std::size_t transposed = 0;
  std::size_t key_scales = 0;
  std::size_t value_scales = 0;
  std::size_t key_codes = 0;
  std::size_t value_codes = 0;
};

struct ArenaLayout {
  std::vector<LayerRegions> layers;
  std::int32_t memory_rows = 0;     // R per n-gram memory
  std::size_t memory_values = 0;    // K x R x d signed bytes
  std::size_t memory_scales = 0;    // K x R x d/32 floats
  std::size_t size = 0;             // end of the last region
};

ArenaLayout layout_arena(const DecoderShape& shape, const WindowSettings& windows, std::int32_t sequence_limit);

// Floats of one sequence's short-convolution state (0 without it).
std::size_t conv_state_size(const DecoderShape& shape);

}  // namespace quenta
