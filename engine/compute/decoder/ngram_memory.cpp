#include "engine/compute/decoder/ngram_memory.hpp"

#include <algorithm>

#include "engine/compute/kernels/dequantize.hpp"
#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/quantize.hpp"

namespace quenta {
namespace {

constexpr std::int32_t kValueBlock = 32;

struct SlotGroups {
  std::uint32_t per_group = 1;  // N
  std::uint32_t stride = 1;
  std::uint32_t groups = 1;
};

SlotGroups slot_groups(const ArchiveHeader& h) {
  SlotGroups g;
  g.groups = std::max<std::uint32_t>(1, h.memory_groups);
  g.per_group = std::max<std::uint32_t>(1, h.memory_slots / g.groups);
  g.stride = h.memory_seed_stride != 0 ? h.memory_seed_stride : g.per_group;
  return g;
}

std::uint32_t group_of(const SlotGroups& g, std::int32_t slot) {
  return std::min(static_cast<std::uint32_t>(slot) / g.per_group, g.groups - 1);
}

}  // namespace

std::uint32_t ngram_row(const ArchiveHeader& h, std::int32_t slot, const std::int32_t* tokens, std::int32_t p) {
  const SlotGroups g = slot_groups(h);
  const std::uint32_t u = group_of(g, slot);
  const auto n = static_cast<std::int32_t>(h.memory_orders[u]);
  const auto l = static_cast<std::uint32_t>(slot);
  std::uint32_t hs = ((l % g.per_group) + u * g.stride + 1u) * 0x9E3779B9u;
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t q = p - i;
    const auto token = q >= 0 ? static_cast<std::uint32_t>(tokens[q]) : 0u;
    hs = (hs ^ token) * 16777619u;
  }
  return ((hs ^ (hs >> 15)) % h.memory_rows) + l * h.memory_rows;
}

void ngram_memory(SpeechModel& model, std::int32_t k, std::int32_t p, float* key, float* value) {
  const ArchiveHeader& h = model.header;
  const NgramMemory& memory = model.memories[static_cast<std::size_t>(k)];
  const auto d = static_cast<std::int32_t>(h.width);
  const auto slots = static_cast<std::int32_t>(h.memory_slots);
  const auto slot_width = static_cast<std::int32_t>(h.memory_slot_width);
  const SlotGroups g = slot_groups(h);
  // The slots fill the width exactly in a well-formed model; any other
  // archive is read as its first d values, zero beyond the slots.
  const std::size_t filled = static_cast<std::size_t>(slots) * static_cast<std::size_t>(slot_width);
  float* e = model.decoder_work.memory_entry.reserve(std::max(filled, static_cast<std::size_t>(d)));
  std::fill(e + std::min(filled, static_cast<std::size_t>(d)), e + d, 0.0f);
  const std::int32_t* tokens = model.memory.bound.tokens.data();
  for (std::int32_t l = 0; l < slots; ++l) {
    float* out = e + static_cast<std::size_t>(l) * slot_width;
    const auto n = static_cast<std::int32_t>(h.memory_orders[group_of(g, l)]);
    if (p < n - 1) {
      std::fill_n(out, slot_width, 0.0f);
      continue;
    }
    dequantize_row(model.levels, memory.table, static_cast<int>(ngram_row(h, l, tokens, p)), out,
                   model.kernels.features);
  }
  const QuantMatrix* matrices[] = {&memory.key_proj, &memory.value_proj};
  float* outputs[] = {key, value};
  linear_shared(model.kernels, e, 1, matrices, outputs, 2);
  if (d < kValueBlock) return;  // too narrow for stored rows: the value is this position's own

  // Store this position's value row, then sum the stored rows of the taps.
  const DecoderMemory& dm = model.memory;
  const std::int32_t window = dm.windows.memory_window;
  const MemoryRows& rows = dm.memory_rows[static_cast<std::size_t>(k)];
  const std::size_t blocks = static_cast<std::size_t>(d / kValueBlock);
  const auto row_of = [&](std::int32_t position) { return static_cast<std::size_t>(cache_slot(position, window)); };
  {
    const std::size_t r = row_of(p);
    for (std::size_t b = 0; b < blocks; ++b)
      rows.scales[r * blocks + b] = quantize_vector(value + b * kValueBlock, kValueBlock,
                                                    rows.values + r * static_cast<std::size_t>(d) + b * kValueBlock,
                                                    nullptr, model.kernels.features);
  }
  const std::vector<std::int32_t>& table = dm.windows.local_window != 0 ? dm.slots_local : dm.slots_global;
  std::fill_n(value, d, 0.0f);
  const auto spacing = static_cast<std::int32_t>(h.memory_tap_spacing);
  for (std::uint32_t i = 0; i < h.memory_taps; ++i) {
    const std::int32_t q = p - spacing * static_cast<std::int32_t>(i);
    if (q < 0) break;
    const std::size_t r = row_of(q);
    if (r >= table.size() || table[r] != q) continue;
    const float* tap = memory.taps.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(d);
    const std::int8_t* v8 = rows.values + r * static_cast<std::size_t>(d);
    const float* scales = rows.scales + r * blocks;
    for (std::int32_t c = 0; c < d; ++c)
      value[c] += tap[c] * (static_cast<float>(v8[c]) * scales[static_cast<std::size_t>(c) / kValueBlock]);
  }
}

}  // namespace quenta
