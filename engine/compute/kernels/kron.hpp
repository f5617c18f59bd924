#pragma once

#include "engine/compute/kernels/features.hpp"

namespace quenta {

// out = (V^T X) W, X being x viewed as a x b (row-major),
// V an a x a and W a b x b row-major float matrix; out is a x b. x and out
// must not overlap.
void kron_linear(const float* x, const float* v, const float* w, int a, int b, float* out,
                 const CpuFeatures& features = cpu_features());

}  // namespace quenta
