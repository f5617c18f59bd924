#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/kernels/aligned_buffer.hpp"
#include "engine/compute/kernels/attention.hpp"

namespace quenta {

// The decoder step's work buffers for a batch of B rows, reused from step to
// step: they grow, never shrink.
struct DecoderWork {
  AlignedBuffer<float> streams;         // B x m x d
  AlignedBuffer<float> h;               // B x d
  AlignedBuffer<float> h_before;        // B x d
  AlignedBuffer<float> normed;          // B x d
  AlignedBuffer<float> queries;         // B x H dk
  AlignedBuffer<float> keys;            // B x Hkv dk
  AlignedBuffer<float> values;          // B x Hkv dv
  AlignedBuffer<float> gates;           // B x H dv
  AlignedBuffer<float> attended;        // B x H dv
  AlignedBuffer<float> projected;       // B x d
  AlignedBuffer<float> cross_queries;   // B x H dk
  AlignedBuffer<float> cross_gates;     // B x H dv
  AlignedBuffer<float> memory_keys;     // K x B x d
  AlignedBuffer<float> memory_values;   // K x B x d
  AlignedBuffer<float> memory_entry;    // d: the concatenated n-gram rows of one lookup
  AlignedBuffer<std::int8_t> stream_codes;  // B x m x d
  AlignedBuffer<float> stream_scales;       // B
  AlignedBuffer<std::int32_t> stream_sums;  // B
  AlignedBuffer<std::int32_t> window;       // slots a query attends to
  AlignedBuffer<std::int32_t> cross_positions;  // T': 0 ... T' - 1
  AlignedBuffer<float*> probability_rows;       // H x B: where a layer's cross-attention probabilities go
  AlignedBuffer<float> final_rows;      // B x d
  std::vector<CacheView> row_caches;    // B x L: each hypothesis's cache regions for this step
  std::int32_t cross_length = 0;        // T' of the current cross-attention memory
};

}  // namespace quenta
