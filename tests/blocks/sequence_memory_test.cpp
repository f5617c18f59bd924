// Sequences: arena binding and copying, slot tables and window keys.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "engine/compute/memory/sequence_memory.hpp"
#include "tests/blocks/decoder_fixture.hpp"

namespace quenta {
namespace {

// Three layers with two heads, 32-byte keys, 16-byte values and a width of 64. Only layer 0 is
// named global, so layers 1 and 2 follow the local window, unless that is 0 and every layer
// becomes global.
DecoderShape decoder(std::int32_t local_window) {
  DecoderShape s = testing::small_decoder(3, 32, 16, 64);
  s.local_window = local_window;
  s.global_layer_mask = 0b001;
  s.short_conv = true;
  return s;
}

// Stands in for the page allocator through memory.allocate. It fails every request and hands back
// the byte count, as the error type requires.
std::expected<orrin::platform::PageBlock, std::size_t> refuse(std::size_t bytes) { return std::unexpected(bytes); }

// Fills every byte of the bound arena with a pattern of its offset.
void scribble(const DecoderMemory& memory, std::uint8_t salt) {
  std::byte* base = memory.bound.arena.data();
  // Since 31 is odd, the pattern repeats only after 256 bytes, so data copied from a slightly
  // wrong offset does not match. Only the laid-out part is filled; the arena may be larger.
  for (std::size_t i = 0; i < memory.layout.size; ++i) base[i] = static_cast<std::byte>((i * 31 + salt) & 0xFF);
}

TEST(SequenceMemory, BeginLaysOutAFreshSequence) {
  DecoderMemory memory = make_decoder_memory(decoder(48));
  // Leftovers of an earlier sequence, which begin_sequences has to clear.
  memory.bound.tokens = {5, 6};
  memory.bound.positions = 9;
  ASSERT_TRUE(begin_sequences(memory, 448).has_value());
  EXPECT_EQ(memory.sequence_limit, 448);  // min(n, max window)
  // The tables have one entry per position up to the limit, and -1 marks a slot that holds no
  // position yet.
  EXPECT_EQ(memory.slots_global, std::vector<std::int32_t>(448, -1));
  EXPECT_EQ(memory.slots_local, std::vector<std::int32_t>(448, -1));
  EXPECT_TRUE(memory.bound.tokens.empty());
  EXPECT_EQ(memory.bound.positions, 0);
  EXPECT_EQ(memory.bound.conv_state, std::vector<float>(conv_state_size(memory.shape), 0.0f));
  ASSERT_TRUE(memory.bound.arena);
  EXPECT_GE(memory.bound.arena.size(), memory.layout.size);
  ASSERT_EQ(memory.layer_caches.size(), 3u);
  // The caches hold raw pointers into the arena, computed from the layout offsets, so they must be
  // set again whenever the arena changes.
  EXPECT_EQ(memory.layer_caches[1].keys8, reinterpret_cast<std::int8_t*>(memory.bound.arena.data() +
                                                                         memory.layout.layers[1].keys));
  EXPECT_EQ(memory.layer_caches[1].transposed_stride, 64);
  EXPECT_EQ(memory.layer_caches[1].heads, 2);
  EXPECT_EQ(layer_window(memory, 0), memory.windows.global_window);
  EXPECT_EQ(layer_window(memory, 1), 48);
}

TEST(SequenceMemory, WithoutLocalWindowEveryLayerIsGlobal) {
  DecoderMemory memory = make_decoder_memory(decoder(0));
  ASSERT_TRUE(begin_sequences(memory, 200).has_value());
  EXPECT_TRUE(memory.slots_local.empty());
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(layer_window(memory, l), memory.windows.global_window);
    // Comparing addresses shows that the layers share one table and do not hold copies, so one
    // recorded position reaches them all.
    EXPECT_EQ(layer_slots(memory, l).data(), memory.slots_global.data());
  }
  // The local table is empty here, so recording must not touch it.
  record_position(memory, 7);
  EXPECT_EQ(memory.slots_global[7], 7);
}

TEST(SequenceMemory, WindowWrapsAround) {
  const std::int32_t w = 8;
  std::vector<std::int32_t> slots(32, -1);
  std::vector<std::int32_t> keys(w);
  for (std::int32_t p = 0; p < w; ++p) {
    slots[static_cast<std::size_t>(cache_slot(p, w))] = p;
    // While the window fills, the keys are the slots written so far, p + 1 of them.
    ASSERT_EQ(window_keys(slots, p, w, keys.data()), p + 1);
    for (std::int32_t i = 0; i <= p; ++i) EXPECT_EQ(keys[static_cast<std::size_t>(i)], i);
  }
  // p = W overwrites slot 0; its keys are positions 1 .. W in order.
  slots[static_cast<std::size_t>(cache_slot(w, w))] = w;
  ASSERT_EQ(window_keys(slots, w, w, keys.data()), w);
  // Keys are slot numbers listed from the oldest position to the newest: position 1 sits in slot
  // 1, and position 8 in slot 8 mod 8 = 0.
  EXPECT_EQ(keys, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 0}));
  // A slot no longer holding its position is left out.
  slots[3] = -1;
  EXPECT_EQ(window_keys(slots, w, w, keys.data()), w - 1);
}

TEST(SequenceMemory, RecordPositionUpdatesBothTables) {
  DecoderMemory memory = make_decoder_memory(decoder(48));
  ASSERT_TRUE(begin_sequences(memory, 448).has_value());
  // With a local window of 48, positions 48, 49 and 50 land in slots 0, 1 and 2 and push out the
  // first three. The larger global window has not wrapped yet.
  for (std::int32_t p = 0; p <= 50; ++p) record_position(memory, p);
  EXPECT_EQ(memory.slots_local[0], 48);
  EXPECT_EQ(memory.slots_local[2], 50);
  EXPECT_EQ(memory.slots_local[3], 3);
  EXPECT_EQ(memory.slots_global[0], 0);
  EXPECT_EQ(memory.slots_global[50], 50);
  std::vector<std::int32_t> keys(48);
  ASSERT_EQ(window_keys(layer_slots(memory, 1), 50, 48, keys.data()), 48);
  EXPECT_EQ(keys.front(), 3);  // position 3 is the oldest kept
  EXPECT_EQ(keys.back(), 2);   // position 50
}

TEST(SequenceMemory, BindingTwiceRestoresAndSmallArenasAreReplaced) {
  DecoderMemory memory = make_decoder_memory(decoder(48));
  ASSERT_TRUE(begin_sequences(memory, 448).has_value());
  const std::byte* fresh = memory.bound.arena.data();

  SequenceState other;
  other.tokens = {1, 2, 3};
  other.arena = orrin::platform::PageBlock::allocate(4096).value();
  std::memset(other.arena.data(), 0x5A, 4096);
  // Binding exchanges the bound sequence with the one passed in, then replaces an arena that is
  // too small for the layout.
  ASSERT_TRUE(bind_sequence(memory, other).has_value());
  EXPECT_EQ(memory.bound.tokens, (std::vector<std::int32_t>{1, 2, 3}));
  ASSERT_GE(memory.bound.arena.size(), memory.layout.size);  // the 4096 bytes were too few
  EXPECT_EQ(static_cast<int>(memory.bound.arena.data()[0]), 0);  // contents discarded
  EXPECT_EQ(other.arena.data(), fresh);
  // The keys of layer 0 start at offset 0, so this pointer shows that the caches moved over to the
  // new arena.
  EXPECT_EQ(memory.layer_caches[0].keys8, reinterpret_cast<std::int8_t*>(memory.bound.arena.data()));

  // The second exchange undoes the first. The original arena returns at the same address, so
  // nothing was copied on the way.
  ASSERT_TRUE(bind_sequence(memory, other).has_value());
  EXPECT_EQ(memory.bound.arena.data(), fresh);
  EXPECT_TRUE(memory.bound.tokens.empty());
  EXPECT_EQ(other.tokens, (std::vector<std::int32_t>{1, 2, 3}));

  // A larger arena is kept as it is.
  SequenceState large;
  large.arena = orrin::platform::PageBlock::allocate(memory.layout.size * 2).value();
  const std::byte* kept = large.arena.data();
  ASSERT_TRUE(bind_sequence(memory, large).has_value());
  EXPECT_EQ(memory.bound.arena.data(), kept);
}

TEST(SequenceMemory, FailedAllocationLeavesNoArena) {
  DecoderMemory memory = make_decoder_memory(decoder(48));
  memory.allocate = &refuse;
  const auto begun = begin_sequences(memory, 448);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().bytes, memory.layout.size);
  EXPECT_FALSE(memory.bound.arena);
  // The pointers are cleared too, so no cache keeps the address of an arena that is gone.
  EXPECT_EQ(memory.layer_caches[0].keys8, nullptr);

  SequenceState small;
  small.arena = orrin::platform::PageBlock::allocate(4096).value();
  // The arena of 4096 bytes is too small and its replacement is refused; the sequence ends with no
  // arena rather than a short one.
  EXPECT_FALSE(bind_sequence(memory, small).has_value());
  EXPECT_FALSE(memory.bound.arena);

  memory.allocate = &orrin::platform::PageBlock::allocate;
  ASSERT_TRUE(begin_sequences(memory, 448).has_value());
  memory.allocate = &refuse;
  SequenceState source;
  // This succeeds although allocation is refused, because a sequence without an arena is bound as
  // it is. Only a present but small arena asks for a new one.
  ASSERT_TRUE(bind_sequence(memory, source).has_value());  // source now holds the fresh arena
  SequenceState destination;
  EXPECT_FALSE(copy_sequence(memory, source, destination, 10).has_value());
  EXPECT_FALSE(destination.arena);

  EXPECT_FALSE(orrin::platform::PageBlock::allocate(std::size_t{1} << 62).has_value());
  EXPECT_FALSE(orrin::platform::PageBlock::allocate(0).has_value());
}

TEST(SequenceMemory, CopyTakesEachLayersWindowOnly) {
  // 5 leaves every window partly filled, 48 fills the local one exactly, and 300 runs past the
  // local window but stays below the limit of 448.
  for (std::int32_t n : {5, 48, 300}) {
    DecoderMemory memory = make_decoder_memory(decoder(48));
    ASSERT_TRUE(begin_sequences(memory, 448).has_value());
    scribble(memory, 1);
    memory.bound.tokens = {9, 8, 7};
    memory.bound.conv_state[3] = 2.5f;
    memory.bound.positions = 3;
    SequenceState source;
    // The exchange moves the scribbled arena into source, since copy_sequence works on two
    // sequences that are not bound.
    ASSERT_TRUE(bind_sequence(memory, source).has_value());
    SequenceState destination;
    ASSERT_TRUE(copy_sequence(memory, source, destination, n).has_value());
    ASSERT_EQ(destination.arena.size(), source.arena.size());
    EXPECT_EQ(destination.tokens, source.tokens);
    EXPECT_EQ(destination.conv_state, source.conv_state);
    EXPECT_EQ(destination.positions, 3);

    const std::byte* from = source.arena.data();
    const std::byte* to = destination.arena.data();
    const auto same = [&](std::size_t offset, std::size_t bytes) { return std::memcmp(from + offset, to + offset, bytes) == 0; };
    const auto zero = [&](std::size_t offset, std::size_t bytes) {
      for (std::size_t i = 0; i < bytes; ++i)
        if (to[offset + i] != std::byte{0}) return false;
      return true;
    };
    for (const LayerRegions& r : memory.layout.layers) {
      // For n = 300 a local layer keeps all 48 positions and leaves none; for n = 5 it keeps 5,
      // and the other 43 must read as zero.
      const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(r.capacity), static_cast<std::size_t>(n));
      const std::size_t left = static_cast<std::size_t>(r.capacity) - kept;
      EXPECT_TRUE(same(r.keys, kept * 2 * 32)) << n;
      EXPECT_TRUE(zero(r.keys + kept * 2 * 32, left * 2 * 32)) << n;
      EXPECT_TRUE(same(r.values, kept * 2 * 16)) << n;
      EXPECT_TRUE(same(r.key_scales, kept * 2 * 4)) << n;
      EXPECT_TRUE(zero(r.key_scales + kept * 8, left * 8)) << n;
      EXPECT_TRUE(same(r.value_scales, kept * 2 * 4)) << n;
      // The transposed values have one row per head and value component, with positions running
      // along the row. The kept part is therefore the start of each row, not one block at the
      // start of the region.
      for (std::size_t row = 0; row < 2 * 16; ++row) {
        const std::size_t at = r.transposed + row * static_cast<std::size_t>(r.transposed_stride);
        EXPECT_TRUE(same(at, kept)) << n;
        EXPECT_TRUE(zero(at + kept, left)) << n;
      }
    }
    // The memory follows the local window, so it holds at most 48 rows of 64 bytes with two scales
    // each.
    const std::size_t rows = std::min<std::size_t>(48, static_cast<std::size_t>(n));
    EXPECT_TRUE(same(memory.layout.memory_values, rows * 64));
    EXPECT_TRUE(zero(memory.layout.memory_values + rows * 64, (48 - rows) * 64));
    EXPECT_TRUE(same(memory.layout.memory_scales, rows * 2 * 4));
  }
}

TEST(SequenceMemory, CodedCachesAreCopiedWhole) {
  DecoderShape s = decoder(48);
  s.cache_bits = 2;
  DecoderMemory memory = make_decoder_memory(s);
  ASSERT_TRUE(begin_sequences(memory, 448).has_value());
  scribble(memory, 3);
  SequenceState source;
  ASSERT_TRUE(bind_sequence(memory, source).has_value());
  SequenceState destination;
  destination.arena = orrin::platform::PageBlock::allocate(100).value();  // wrong size: replaced
  // Just one position is asked for, yet the whole arena is expected, in contrast to the 8-bit
  // caches, which are copied by window.
  ASSERT_TRUE(copy_sequence(memory, source, destination, 1).has_value());
  ASSERT_EQ(destination.arena.size(), source.arena.size());
  EXPECT_EQ(std::memcmp(destination.arena.data(), source.arena.data(), source.arena.size()), 0);
}

}  // namespace
}  // namespace quenta
