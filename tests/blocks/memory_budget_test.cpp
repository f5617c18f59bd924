// Attention windows from the memory budget, and the arena layout.
#include <gtest/gtest.h>

#include "engine/compute/memory/cache_budget.hpp"
#include "tests/blocks/decoder_fixture.hpp"

namespace quenta {
namespace {

DecoderShape small_decoder() {
  DecoderShape s = testing::small_decoder(4, 64, 64, 256);
  // Raised far above what the budget can hold, so that the budget and not the context length sets
  // the global window unless a case lowers it.
  s.max_positions = 100000;
  return s;
}

TEST(CacheBudget, WindowsForEachKindOfModel) {
  struct Case {
    const char* name;
    DecoderShape shape;
    WindowSettings expected;
  };
  // A window taken from the budget is rounded down to a multiple of 32: 8763 becomes 273 x 32 =
  // 8736.
  DecoderShape global_only = small_decoder();
  // per layer and position 2 x 128 + 16 = 272 bytes; memory 256 + 32 = 288:
  // 12058624 / (4 x 272 + 288) = 8763 -> 8736.
  DecoderShape mixed = small_decoder();
  mixed.local_window = 64;
  // Bit l stands for layer l, so layers 0 and 2 are global. The two local layers and the memory
  // cost a fixed 64 positions, which come off the budget before the global layers share the rest.
  mixed.global_layer_mask = 0b0101;
  // (12058624 - (2 x 272 + 288) x 64) / (2 x 272) = 22068 -> 22048.
  DecoderShape coded = mixed;
  coded.cache_bits = 4;
  // 4 x 2 x 128 / 8 + 16 = 144 a layer: (12058624 - (288 + 288) x 64) / 288 = 41742 -> 41728.
  DecoderShape all_local = mixed;
  all_local.global_layer_mask = 0;
  all_local.max_positions = 448;  // no global layer: m = n_ctx
  DecoderShape capped = mixed;
  // The floor of 160 outranks this cap for the global window, which is why 160 and not 48 is
  // expected there.
  capped.window_limit = 48;  // caps m and the local window
  DecoderShape crowded = mixed;
  // (2 x 272 + 288) x 30000 is about 25 million bytes, twice the budget, so the global layers fall
  // back to the floor of 160.
  crowded.local_window = 30000;  // the local layers alone overrun the budget
  DecoderShape short_context = small_decoder();
  // The context length wins over the floor of 160 and is not rounded down to 96.
  short_context.max_positions = 100;
  DecoderShape huge = small_decoder();
  // One position now costs 32 x (16 x 256 + 128) + 288 = 135456 bytes.
  huge.layers = 32;
  huge.kv_heads = 16;
  huge.key_size = 128;
  huge.value_size = 128;  // 89 positions fit: the floor of 160 holds
  DecoderShape mask_beyond_layers = mixed;
  mask_beyond_layers.global_layer_mask = 0b110101;  // bits 4 and 5 name no layer

  const Case cases[] = {
      {"global only", global_only, {8736, 0, 8736, 8736}},
      {"local and global", mixed, {22048, 64, 64, 22048}},
      {"4-bit codes", coded, {41728, 64, 64, 41728}},
      {"no global layer", all_local, {448, 64, 64, 448}},
      {"window limit", capped, {160, 48, 48, 160}},
      {"local overrun", crowded, {160, 30000, 30000, 30000}},
      {"short context", short_context, {100, 0, 100, 100}},
      {"floor of 160", huge, {160, 0, 160, 160}},
      {"mask beyond the layers", mask_beyond_layers, {22048, 64, 64, 22048}},
  };
  for (const Case& c : cases) {
    const WindowSettings w = cache_budget(c.shape);
    EXPECT_EQ(w.global_window, c.expected.global_window) << c.name;
    EXPECT_EQ(w.local_window, c.expected.local_window) << c.name;
    // The memory follows the local window where there is one and the global window otherwise.
    EXPECT_EQ(w.memory_window, c.expected.memory_window) << c.name;
    EXPECT_EQ(w.max_window, c.expected.max_window) << c.name;
  }
}

TEST(CacheBudget, LayerKinds) {
  DecoderShape s = small_decoder();
  s.local_window = 64;
  s.global_layer_mask = 0b0101;
  const WindowSettings w = cache_budget(s);
  EXPECT_TRUE(layer_is_global(s, w, 0));
  EXPECT_FALSE(layer_is_global(s, w, 1));
  EXPECT_TRUE(layer_is_global(s, w, 2));
  EXPECT_FALSE(layer_is_global(s, w, 3));
  // Without a local window the mask loses its effect. The settings are computed again because
  // layer_is_global takes them along with the shape.
  s.local_window = 0;
  const WindowSettings no_local = cache_budget(s);
  for (int l = 0; l < 4; ++l) EXPECT_TRUE(layer_is_global(s, no_local, l));
}

TEST(ArenaLayout, RegionsAreAlignedDisjointAndInOrder) {
  for (int bits : {0, 3}) {
    DecoderShape s = small_decoder();
    s.local_window = 40;
    s.global_layer_mask = 0b0001;
    s.cache_bits = bits;
    s.memories = 2;
    s.width = 96;  // 3 scales per row
    const WindowSettings w = cache_budget(s);
    const ArenaLayout layout = layout_arena(s, w, 100);
    ASSERT_EQ(layout.layers.size(), 4u);
    EXPECT_EQ(layout.layers[0].capacity, 100);  // global: min(window, limit)
    EXPECT_EQ(layout.layers[1].capacity, 40);   // local
    // The 40 positions are rounded up to a stride of 64.
    EXPECT_EQ(layout.layers[1].transposed_stride, 64);
    EXPECT_EQ(layout.memory_rows, 40);

    std::vector<std::pair<std::size_t, std::size_t>> regions;  // (offset, bytes)
    for (const LayerRegions& r : layout.layers) {
      const std::size_t rows = static_cast<std::size_t>(r.capacity) * 2;
      if (bits == 0) {
        regions.emplace_back(r.keys, rows * 64);
        regions.emplace_back(r.values, rows * 64);
        regions.emplace_back(r.transposed, 2u * 64u * static_cast<std::size_t>(r.transposed_stride));
      } else {
        // Codes are packed without gaps: layer 0 has 200 rows of 64 codes at 3 bits, 4800 bytes.
        // This form has no transposed region.
        regions.emplace_back(r.key_codes, rows * 64 * 3 / 8);
        regions.emplace_back(r.value_codes, rows * 64 * 3 / 8);
      }
      regions.emplace_back(r.key_scales, rows * 4);
      regions.emplace_back(r.value_scales, rows * 4);
    }
    regions.emplace_back(layout.memory_values, 2u * 40u * 96u);
    regions.emplace_back(layout.memory_scales, 2u * 40u * 3u * 4u);
    std::size_t end = 0;
    for (const auto& [offset, bytes] : regions) {
      EXPECT_EQ(offset % 64, 0u);
      EXPECT_GE(offset, end);
      // Only alignment padding may separate two regions, so the list must name every region in
      // arena order or this check fails.
      EXPECT_LT(offset, end + 64);
      end = offset + bytes;
    }
    EXPECT_EQ(layout.size, end);
  }
}

TEST(ArenaLayout, ConvolutionStateOnlyWithShortConvolution) {
  DecoderShape s = small_decoder();
  EXPECT_EQ(conv_state_size(s), 0u);
  s.short_conv = true;
  // That is 4 x 2 x 512 = 4096 values.
  EXPECT_EQ(conv_state_size(s), 4u * 2u * (4u * 64u + 2u * 64u + 2u * 64u));
}

}  // namespace
}  // namespace quenta
