#pragma once

#include <cstdint>

#include "engine/compute/kernels/features.hpp"

namespace quenta {

// y = x / sqrt(mean(x^2) + 1e-6) * (1 + w), w being n binary16 weights;
// x and y may be the same buffer.
void rms_norm(const float* x, const std::uint16_t* weight, float* y, int n,
              const CpuFeatures& features = cpu_features());

// y = x / sqrt(mean(x^2) + 1e-6).
void rms_scale(const float* x, float* y, int n, const CpuFeatures& features = cpu_features());

}  // namespace quenta
