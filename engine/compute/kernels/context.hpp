#pragma once

#include <cstdint>

#include "engine/compute/kernels/aligned_buffer.hpp"
#include "engine/compute/kernels/features.hpp"
#include "engine/compute/kernels/level_tables.hpp"
#include "engine/compute/kernels/parallel.hpp"

namespace quenta {

// Rows of activations quantised to 8 bits in groups of 128: per group 128
// values, one float scale and (single-row form) the sum of the values.
struct QuantizedActivations {
  AlignedBuffer<std::int8_t> values;  // rows x groups x 128
  AlignedBuffer<float> scales;        // rows x groups
  AlignedBuffer<std::int32_t> sums;   // rows x groups
  // With has_vnni: per group 16 lanes of -128 x the values that lane of an
  // unsigned-by-signed dot meets (positions 4j..4j+3 of both 64-byte halves).
  AlignedBuffer<std::int32_t> lane_bias;  // rows x groups x 16
  int rows = 0;
  int groups = 0;
  int layout_code = -1;  // single-row form: the code whose element order the values follow
};

// What the kernels need from the model that owns them: the processor flags,
// the level tables of its archive, the cache codebook (null for an 8-bit
// cache), its thread pool and the activation buffers every product reuses.
// The buffers are written only by the top-level call that owns the context.
struct KernelContext {
  CpuFeatures features = cpu_features();
  const LevelTables* levels = nullptr;
  const CacheCodebook* cache = nullptr;
  Parallel parallel;
  QuantizedActivations multi;   // quantize_rows
  QuantizedActivations single;  // quantize_row
};

}  // namespace quenta
