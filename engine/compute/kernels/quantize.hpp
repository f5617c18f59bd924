#pragma once

#include <cstdint>

#include "engine/compute/kernels/context.hpp"

namespace quenta {

// Quantises R rows of K floats into ctx.multi: per group of 128 (columns at or
// beyond K read as 0) a normalised Hadamard rotation, then 8-bit values with
// scale max|v|/127 (1 for a zero group). The groups of all rows are shared
// out over the pool (a few rows split evenly).
void quantize_rows(KernelContext& ctx, const float* x, int rows, int columns);

// The single-row form into ctx.single; also keeps the group sums and orders
// each group's values the way the vector kernels of `code` unpack weights.
// Returns the group count.
int quantize_row(KernelContext& ctx, const float* x, int columns, int code);

// 8-bit symmetric quantisation of a whole vector with one scale (streams,
// cache rows, query rows): returns the scale; *sum receives the sum of the
// values when sum is not null.
float quantize_vector(const float* x, int n, std::int8_t* out, std::int32_t* sum = nullptr,
                      const CpuFeatures& features = cpu_features());

}  // namespace quenta
