#include "engine/compute/kernels/kron.hpp"

#include <algorithm>

#include "engine/compute/kernels/aligned_buffer.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta {

void detail::kron_portable(const float* x, const float* v, const float* w, int a, int b, float* t, float* out) {
  for (int j = 0; j < a; ++j) {
    float* tj = t + j * b;
    std::fill_n(tj, b, 0.0f);
    for (int i = 0; i < a; ++i) {
      const float c = v[i * a + j];
      for (int k = 0; k < b; ++k) tj[k] += c * x[i * b + k];
    }
  }
  for (int j = 0; j < a; ++j) {
    float* oj = out + j * b;
    std::fill_n(oj, b, 0.0f);
    for (int m = 0; m < b; ++m) {
      const float c = t[j * b + m];
      for (int k = 0; k < b; ++k) oj[k] += c * w[m * b + k];
    }
  }
}

void kron_linear(const float* x, const float* v, const float* w, int a, int b, float* out,
                 const CpuFeatures& features) {
  thread_local AlignedBuffer<float> intermediate;
  float* t = intermediate.reserve(static_cast<std::size_t>(a) * b);
  if (features.has_avx512 && b == 32) return detail::kron_b32_avx512(x, v, w, a, t, out);
  if (features.has_avx2) return detail::kron_avx2(x, v, w, a, b, t, out);
  detail::kron_portable(x, v, w, a, b, t, out);
}

}  // namespace quenta
