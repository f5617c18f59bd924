#pragma once

#include "engine/compute/kernels/features.hpp"

namespace quenta {

// x <- x / (1 + e^-x), element-wise.
void silu(float* x, int n, const CpuFeatures& features = cpu_features());

// x <- x / (1 + e^-g), element-wise.
void sigmoid_gate(float* x, const float* g, int n, const CpuFeatures& features = cpu_features());

}  // namespace quenta
