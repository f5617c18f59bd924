#include "engine/compute/kernels/weighted_sum.hpp"

namespace quenta {

void detail::weighted_sum_portable(const float* const* inputs, const float* const* taps, int count, int n,
                                   float* out) {
  for (int j = 0; j < n; ++j) out[j] = 0.0f;
  for (int i = 0; i < count; ++i) {
    const float* x = inputs[i];
    const float* k = taps[i];
    for (int j = 0; j < n; ++j) out[j] += x[j] * k[j];
  }
}

void weighted_sum(const float* const* inputs, const float* const* taps, int count, int n, float* out,
                  const CpuFeatures& features) {
  if (features.has_avx2) return detail::weighted_sum_avx2(inputs, taps, count, n, out);
  detail::weighted_sum_portable(inputs, taps, count, n, out);
}

}  // namespace quenta
