#pragma once

#include "engine/compute/kernels/features.hpp"

namespace quenta {

// out = (V^T X) W, X being x viewed as a x b (row-major),
// V an a x a and W a b x b row-major float matrix; out is a x b. x and out
// must not overlap.
//
// kron_linear_rows is the same product when only the first input_rows rows of
// X can be non-zero (the rest must be zero) and only the first output_rows
// rows of out are wanted: the terms of the zero rows and the unwanted rows
// are not computed, and out's rows from output_rows on are left unspecified.
// The wanted rows equal kron_linear's, up to the sign of a zero.
void kron_linear_rows(const float* x, const float* v, const float* w, int a, int b, int input_rows,
                      int output_rows, float* out, const CpuFeatures& features = cpu_features());

inline void kron_linear(const float* x, const float* v, const float* w, int a, int b, float* out,
                        const CpuFeatures& features = cpu_features()) {
  kron_linear_rows(x, v, w, a, b, a, a, out, features);
}

}  // namespace quenta
