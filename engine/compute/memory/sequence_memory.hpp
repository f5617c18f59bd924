#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/compute/kernels/attention.hpp"
#include "engine/compute/memory/cache_budget.hpp"
#include "platform/pages/page_block.hpp"

namespace quenta {

// One decoding hypothesis: its cache block, tokens and short-convolution state.
struct SequenceState {
  orrin::platform::PageBlock arena;  // empty: no arena
  std::vector<std::int32_t> tokens;
  std::vector<float> conv_state;     // L x 2 x (H*dk + Hkv*dk + Hkv*dv)
  std::int32_t positions = 0;        // positions fed through the short convolution
};

// The rows of one n-gram memory in the bound arena.
struct MemoryRows {
  std::int8_t* values = nullptr;  // R x d
  float* scales = nullptr;        // R x d/32
};

// The block a failed page allocation would have had.
struct ArenaError {
  std::size_t bytes = 0;
};

using ArenaAllocator = std::expected<orrin::platform::PageBlock, std::size_t> (*)(std::size_t bytes);

// The decoder's attention memory: window settings, slot tables and the bound
// sequence with the addresses of its cache regions.
struct DecoderMemory {
  DecoderShape shape;
  WindowSettings windows;
  std::int32_t sequence_limit = 0;
  std::vector<std::int32_t> slots_global;  // slot -> position held, -1 = empty
  std::vector<std::int32_t> slots_local;   // empty without a local window
  ArenaLayout layout;
  SequenceState bound;
  std::vector<CacheView> layer_caches;     // regions of the bound arena, per layer
  std::vector<MemoryRows> memory_rows;     // per n-gram memory
  ArenaAllocator allocate = &orrin::platform::PageBlock::allocate;
};

// The memory of a freshly loaded model: windows from the budget, nothing bound.
DecoderMemory make_decoder_memory(const DecoderShape& shape);

// Starts an utterance of up to n positions: lays out (and if needed
// allocates) the bound arena, empties both slot tables, the token list and
// the convolution state. Fails when the block cannot be allocated; the bound
// sequence then has no arena and the decoder must not run.
[[nodiscard]] std::expected<void, ArenaError> begin_sequences(DecoderMemory& memory, std::int32_t n);

// Exchanges the bound sequence with `state` (binding the same state twice
// restores the previous binding). A bound arena smaller than the layout is
// replaced by a fresh one, its contents discarded; that allocation can fail.
[[nodiscard]] std::expected<void, ArenaError> bind_sequence(DecoderMemory& memory, SequenceState& state);

// Makes destination a copy of source for its first n positions (caches of
// each layer's window, n-gram memory rows, tokens, convolution state).
[[nodiscard]] std::expected<void, ArenaError> copy_sequence(DecoderMemory& memory, SequenceState& source,
                                                            SequenceState& destination, std::int32_t n);

// Window and slot table of layer l.
std::int32_t layer_window(const DecoderMemory& memory, std::int32_t layer);
std::span<const std::int32_t> layer_slots(const DecoderMemory& memory, std::int32_t layer);

inline std::int32_t cache_slot(std::int32_t position, std::int32_t window) { return position % window; }

// Records that position p now occupies its slot in both slot tables.
void record_position(DecoderMemory& memory, std::int32_t position);

// The slots holding the positions a query at p attends to through a window
// of W (the positions q in [max(0, p + 1 - W), p] whose slot still records
// q), in increasing q. Writes at most min(W, p + 1) slots; returns the count.
std::int32_t window_keys(std::span<const std::int32_t> slots, std::int32_t position, std::int32_t window,
                         std::int32_t* out);

}  // namespace quenta
