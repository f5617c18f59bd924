#pragma once

#include <cstdint>

#include "engine/compute/kernels/codes.hpp"

// The AVX2 members of the rotation and the 8-bit activation quantisation;
// they live in a file compiled for AVX2 and give the portable values bit for
// bit (the same butterflies in the same order, the same division and
// rounding).
namespace quenta::detail {

void hadamard_avx2(float* v, int n);  // n a multiple of 8
float quantize_vector_avx2(const float* x, int n, std::int8_t* out, std::int32_t* sum);
// One group of the activation quantisation (rotation included), `available`
// inputs and zeros after them, written in `layout` order.
float quantize_group_avx2(const float* x, int available, std::int8_t* out, std::int32_t* sum, RowLayout layout);

}  // namespace quenta::detail
