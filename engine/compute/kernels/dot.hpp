#pragma once

#include <cstdint>

#include "engine/compute/kernels/features.hpp"

namespace quenta {

// Exact dot product of two signed 8-bit vectors with values in [-127, 127].
std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, int n,
                    const CpuFeatures& features = cpu_features());

}  // namespace quenta
