#include "engine/compute/memory/sequence_memory.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenta {
namespace {

// Makes sure `state` has a block of at least `bytes`; an existing larger one
// is kept as it is, stale contents included (the slot tables say which slots
// hold data).
std::expected<void, ArenaError> reserve_arena(const DecoderMemory& memory, SequenceState& state,
                                              std::size_t bytes) {
  if (state.arena && state.arena.size() >= bytes) return {};
  state.arena.reset();
  if (bytes == 0) return {};
  auto block = memory.allocate(bytes);
  if (!block) return std::unexpected(ArenaError{bytes});
  state.arena = std::move(*block);
  return {};
}

void point_regions(DecoderMemory& memory) {
  const DecoderShape& s = memory.shape;
  memory.layer_caches.assign(memory.layout.layers.size(), CacheView{});
  memory.memory_rows.assign(static_cast<std::size_t>(std::max(s.memories, 0)), MemoryRows{});
  std::byte* base = memory.bound.arena.data();
  if (base == nullptr) return;
  for (std::size_t l = 0; l < memory.layout.layers.size(); ++l) {
    const LayerRegions& r = memory.layout.layers[l];
    CacheView& v = memory.layer_caches[l];
    v.heads = s.kv_heads;
    v.dk = s.key_size;
    v.dv = s.value_size;
    v.transposed_stride = r.transposed_stride;
    if (s.cache_bits == 0) {
      v.keys8 = reinterpret_cast<std::int8_t*>(base + r.keys);
      v.values8 = reinterpret_cast<std::int8_t*>(base + r.values);
      v.values8_t = reinterpret_cast<std::int8_t*>(base + r.transposed);
    } else {
      v.key_codes = reinterpret_cast<std::uint8_t*>(base + r.key_codes);
      v.value_codes = reinterpret_cast<std::uint8_t*>(base + r.value_codes);
    }
    v.key_scales = reinterpret_cast<float*>(base + r.key_scales);
    v.value_scales = reinterpret_cast<float*>(base + r.value_scales);
  }
  const std::size_t rows = static_cast<std::size_t>(memory.layout.memory_rows);
  const std::size_t d = static_cast<std::size_t>(s.width);
  for (std::size_t k = 0; k < memory.memory_rows.size(); ++k) {
    memory.memory_rows[k].values = reinterpret_cast<std::int8_t*>(base + memory.layout.memory_values) + k * rows * d;
    memory.memory_rows[k].scales = reinterpret_cast<float*>(base + memory.layout.memory_scales) + k * rows * (d / 32);
  }
}

// Copies `count` leading units of `unit` bytes of a region.
void copy_leading(const std::byte* from, std::byte* to, std::size_t offset, std::size_t unit, std::size_t count) {
  if (unit * count != 0) std::memcpy(to + offset, from + offset, unit * count);
}

}  // namespace

DecoderMemory make_decoder_memory(const DecoderShape& shape) {
  DecoderMemory memory;
  memory.shape = shape;
  memory.windows = cache_budget(shape);
  return memory;
}

std::expected<void, ArenaError> begin_sequences(DecoderMemory& memory, std::int32_t n) {
  memory.sequence_limit = std::max(0, std::min(n, memory.windows.max_window));
  memory.layout = layout_arena(memory.shape, memory.windows, memory.sequence_limit);
  const auto limit = static_cast<std::size_t>(memory.sequence_limit);
  memory.slots_global.assign(limit, -1);
  if (memory.windows.local_window != 0) {
    memory.slots_local.assign(limit, -1);
  } else {
    memory.slots_local.clear();
  }
  SequenceState& bound = memory.bound;
  bound.tokens.clear();
  bound.conv_state.assign(conv_state_size(memory.shape), 0.0f);
  bound.positions = 0;
  auto reserved = reserve_arena(memory, bound, memory.layout.size);
  point_regions(memory);
  return reserved;
}

std::expected<void, ArenaError> bind_sequence(DecoderMemory& memory, SequenceState& state) {
  std::swap(memory.bound, state);
  std::expected<void, ArenaError> reserved;
  if (memory.bound.arena) reserved = reserve_arena(memory, memory.bound, memory.layout.size);
  point_regions(memory);
  return reserved;
}

std::expected<void, ArenaError> copy_sequence(DecoderMemory& memory, SequenceState& source,
                                              SequenceState& destination, std::int32_t n) {
  if (&source == &destination) return {};
  destination.tokens = source.tokens;
  destination.conv_state = source.conv_state;
  destination.positions = source.positions;

  if (!source.arena) {
    destination.arena.reset();
    return {};
  }
  // A source block smaller than the layout holds nothing usable; binding it
  // would replace it, and so does this.
  if (auto reserved = reserve_arena(memory, source, memory.layout.size); !reserved) {
    destination.arena.reset();
    return reserved;
  }
  if (destination.arena.size() != source.arena.size()) {
    destination.arena.reset();
    auto block = memory.allocate(source.arena.size());
    if (!block) return std::unexpected(ArenaError{source.arena.size()});
    destination.arena = std::move(*block);
  }
  const std::byte* from = source.arena.data();
  std::byte* to = destination.arena.data();
  const DecoderShape& s = memory.shape;
  if (s.cache_bits != 0) {
    std::memcpy(to, from, source.arena.size());
    return {};
  }
  const std::size_t kv = static_cast<std::size_t>(s.kv_heads);
  const std::size_t dk = static_cast<std::size_t>(s.key_size);
  const std::size_t dv = static_cast<std::size_t>(s.value_size);
  const std::size_t wanted = static_cast<std::size_t>(std::max(n, 0));
  for (const LayerRegions& r : memory.layout.layers) {
    const std::size_t slots = std::min(static_cast<std::size_t>(r.capacity), wanted);
    copy_leading(from, to, r.keys, kv * dk, slots);
    copy_leading(from, to, r.values, kv * dv, slots);
    copy_leading(from, to, r.key_scales, kv * sizeof(float), slots);
    copy_leading(from, to, r.value_scales, kv * sizeof(float), slots);
    for (std::size_t row = 0; row < kv * dv; ++row) {
      copy_leading(from, to, r.transposed + row * static_cast<std::size_t>(r.transposed_stride), 1, slots);
    }
  }
  const std::size_t rows = static_cast<std::size_t>(memory.layout.memory_rows);
  const std::size_t copied = std::min(rows, wanted);
  const std::size_t d = static_cast<std::size_t>(s.width);
  for (std::size_t k = 0; k < static_cast<std::size_t>(std::max(s.memories, 0)); ++k) {
    copy_leading(from, to, memory.layout.memory_values + k * rows * d, d, copied);
    copy_leading(from, to, memory.layout.memory_scales + k * rows * (d / 32) * sizeof(float),
                 (d / 32) * sizeof(float), copied);
  }
  return {};
}

std::int32_t layer_window(const DecoderMemory& memory, std::int32_t layer) {
  return layer_is_global(memory.shape, memory.windows, layer) ? memory.windows.global_window
                                                              : memory.windows.local_window;
}

std::span<const std::int32_t> layer_slots(const DecoderMemory& memory, std::int32_t layer) {
  return layer_is_global(memory.shape, memory.windows, layer) ? std::span<const std::int32_t>(memory.slots_global)
                                                              : std::span<const std::int32_t>(memory.slots_local);
}

void record_position(DecoderMemory& memory, std::int32_t position) {
  const auto put = [position](std::vector<std::int32_t>& slots, std::int32_t window) {
    if (window <= 0) return;
    const auto slot = static_cast<std::size_t>(cache_slot(position, window));
    if (slot < slots.size()) slots[slot] = position;
  };
  put(memory.slots_global, memory.windows.global_window);
  if (!memory.slots_local.empty()) put(memory.slots_local, memory.windows.local_window);
}

std::int32_t window_keys(std::span<const std::int32_t> slots, std::int32_t position, std::int32_t window,
                         std::int32_t* out) {
  if (window <= 0 || position < 0) return 0;
  std::int32_t count = 0;
  for (std::int32_t q = std::max(0, position + 1 - window); q <= position; ++q) {
    const auto slot = static_cast<std::size_t>(cache_slot(q, window));
    if (slot < slots.size() && slots[slot] == q) out[count++] = static_cast<std::int32_t>(slot);
  }
  return count;
}

}  // namespace quenta
