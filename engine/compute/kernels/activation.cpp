#include "engine/compute/kernels/activation.hpp"

#include <cmath>

#include "engine/compute/kernels/paths.hpp"

namespace quenta {

void silu(float* x, int n, const CpuFeatures& features) {
  if (features.has_avx512) return detail::silu_avx512(x, n);
  if (features.has_avx2) return detail::silu_avx2(x, n);
  for (int i = 0; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void sigmoid_gate(float* x, const float* g, int n, const CpuFeatures& features) {
  if (features.has_avx512) return detail::sigmoid_gate_avx512(x, g, n);
  if (features.has_avx2) return detail::sigmoid_gate_avx2(x, g, n);
  for (int i = 0; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-g[i]));
}

void glu(float* x, const float* g, int n, const CpuFeatures& features) {
  if (features.has_avx2) return detail::glu_avx2(x, g, n);
  for (int i = 0; i < n; ++i) x[i] *= logistic(g[i]);
}

}  // namespace quenta
