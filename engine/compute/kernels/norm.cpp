#include "engine/compute/kernels/norm.hpp"

#include <xmmintrin.h>

#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta {

float detail::inverse_rms(float sum_of_squares, int n) {
  // The added 1e-6 keeps the root's argument above zero for an all-zero vector, whose outputs then
  // stay 0. n must not be 0, since it divides.
  const float a = sum_of_squares / static_cast<float>(n) + 1e-6f;
  const float x = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(a)));
  // One Newton step sharpens the coarse estimate: for a = 4 and x = 0.4998 it gives 0.4998 * (1.5
  // - 0.4996) = 0.4999999.
  return x * (1.5f - 0.5f * a * x * x);
}

namespace {

float sum_of_squares(const float* x, int n) {
  // Eight separate sums fix the order of additions, so the loop can be vectorised without
  // reassociating floats.
  float lanes[8] = {};
  int i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] += x[i + l] * x[i + l];
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

}  // namespace

void rms_norm(const float* x, const std::uint16_t* weight, float* y, int n, const CpuFeatures& features) {
  if (features.has_avx512) return detail::rms_norm_avx512(x, weight, y, n);
  if (features.has_avx2) return detail::rms_norm_avx2(x, weight, y, n);
  const float inv = detail::inverse_rms(sum_of_squares(x, n), n);
  for (int i = 0; i < n; ++i) y[i] = x[i] * inv * (1.0f + half_to_float(weight[i]));
}

void rms_scale(const float* x, float* y, int n, const CpuFeatures& features) {
  if (features.has_avx512) return detail::rms_norm_avx512(x, nullptr, y, n);
  if (features.has_avx2) return detail::rms_norm_avx2(x, nullptr, y, n);
  const float inv = detail::inverse_rms(sum_of_squares(x, n), n);
  for (int i = 0; i < n; ++i) y[i] = x[i] * inv;
}

}  // namespace quenta
