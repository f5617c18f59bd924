#pragma once

#include <cmath>

#include "engine/compute/kernels/features.hpp"

namespace quenta {

// 1 / (1 + e^-x) of one value (gains and gates computed once per layer or row).
inline float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// x <- x / (1 + e^-x), element-wise.
void silu(float* x, int n, const CpuFeatures& features = cpu_features());

// x <- x / (1 + e^-g), element-wise.
void sigmoid_gate(float* x, const float* g, int n, const CpuFeatures& features = cpu_features());

// x <- x * logistic(g), element-wise (the gated linear unit).
void glu(float* x, const float* g, int n, const CpuFeatures& features = cpu_features());

}  // namespace quenta
