#pragma once

#include "engine/compute/kernels/features.hpp"

namespace quenta {

// out[j] = sum over i < count of inputs[i][j] * taps[i][j], j < n, the terms
// added in order of i to a zero start (the depthwise convolutions: one input
// row and one row of tap weights per kernel position). Every path gives the
// same bits.
void weighted_sum(const float* const* inputs, const float* const* taps, int count, int n, float* out,
                  const CpuFeatures& features = cpu_features());

namespace detail {
void weighted_sum_portable(const float* const* inputs, const float* const* taps, int count, int n, float* out);
void weighted_sum_avx2(const float* const* inputs, const float* const* taps, int count, int n, float* out);
}  // namespace detail

}  // namespace quenta
