#include "engine/compute/kernels/kron.hpp"

#include <algorithm>

#include "engine/compute/kernels/aligned_buffer.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta {

namespace {

// out = sum over m < count of coefficients[m * stride] x rows[m] (rows of b).
void combine_rows(const float* coefficients, int stride, int count, const float* rows, int b, float* out) {
  std::fill_n(out, b, 0.0f);
  for (int m = 0; m < count; ++m) {
    const float c = coefficients[m * stride];
    for (int k = 0; k < b; ++k) out[k] += c * rows[m * b + k];
  }
}

}  // namespace

void detail::kron_portable(const float* x, const float* v, const float* w, int a, int b, int input_rows,
                           int output_rows, float* t, float* out) {
  for (int j = 0; j < output_rows; ++j) combine_rows(v + j, a, input_rows, x, b, t + j * b);  // T = V^T X
  for (int j = 0; j < output_rows; ++j) combine_rows(t + j * b, 1, b, w, b, out + j * b);     // out = T W
}

void kron_linear_rows(const float* x, const float* v, const float* w, int a, int b, int input_rows,
                      int output_rows, float* out, const CpuFeatures& features) {
  thread_local AlignedBuffer<float> intermediate;
  float* t = intermediate.reserve(static_cast<std::size_t>(a) * b);
  if (features.has_avx512 && b == 32) return detail::kron_b32_avx512(x, v, w, a, t, out);
  if (features.has_avx2) return detail::kron_avx2(x, v, w, a, b, input_rows, output_rows, t, out);
  detail::kron_portable(x, v, w, a, b, input_rows, output_rows, t, out);
}

}  // namespace quenta
