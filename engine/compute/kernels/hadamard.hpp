#pragma once

#include "engine/compute/kernels/features.hpp"

namespace quenta {

// In-place unnormalised fast Walsh-Hadamard transform of n values (n a power
// of two). Scaling by 1/sqrt(n) gives the orthonormal transform, its own inverse.
void hadamard_block(float* values, int n, const CpuFeatures& features = cpu_features());

}  // namespace quenta
