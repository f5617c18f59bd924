#include "engine/compute/blocks/streams.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/compute/kernels/activation.hpp"
#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/norm.hpp"
#include "engine/compute/kernels/quantize.hpp"

namespace quenta {
namespace {

constexpr std::int32_t max_streams = 8;
constexpr std::int32_t sinkhorn_iterations = 20;

float* scratch(std::vector<float>& buffer, std::size_t n) {
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

// Logits of `count` projection rows: (rows . z) * z scale * row scale.
void projection_logits(const std::int8_t* rows, const float* row_scales, std::int32_t count, std::int32_t n,
                       const StreamCode& code, float* logits, const CpuFeatures& features) {
  std::int32_t dots[max_streams * max_streams];
  stream_projection(rows, count, n, code.values, code.sum, dots, features);
  for (std::int32_t r = 0; r < count; ++r) logits[r] = static_cast<float>(dots[r]) * code.scale * row_scales[r];
}

// sigma(logit_i * alpha + offset_i + bias_i) over the m streams, the offset
// being own_offset for the layer's own stream and -4 for the others.
void stream_gates(const std::int8_t* rows, const float* row_scales, const std::uint16_t* alpha,
                  const std::uint16_t* biases, std::int32_t m, std::int32_t n, std::int32_t own, float own_offset,
                  const StreamCode& code, float* gates, const CpuFeatures& features) {
  float logits[max_streams];
  projection_logits(rows, row_scales, m, n, code, logits, features);
  const float a = half_to_float(*alpha);
  for (std::int32_t i = 0; i < m; ++i) {
    const float bias = (i == own ? own_offset : -4.0f) + half_to_float(biases[i]);
    gates[i] = logistic(logits[i] * a + bias);
  }
}

// X'_i = g_i * delta + sum_j P[i][j] X_j, all from the old streams.
void mix_streams(const float* p, const float* gains, const float* delta, float* streams, std::int32_t m,
                 std::int32_t d, float* next) {
  for (std::int32_t i = 0; i < m; ++i) {
    float* out = next + static_cast<std::size_t>(i) * static_cast<std::size_t>(d);
    for (std::int32_t e = 0; e < d; ++e) out[e] = gains[i] * delta[e];
    for (std::int32_t j = 0; j < m; ++j) {
      const float weight = p[i * m + j];
      const float* x = streams + static_cast<std::size_t>(j) * static_cast<std::size_t>(d);
      for (std::int32_t e = 0; e < d; ++e) out[e] += weight * x[e];
    }
  }
  std::copy_n(next, static_cast<std::size_t>(m) * static_cast<std::size_t>(d), streams);
}

// The four-stream form: one pass, each new element from registers.
void mix_four_streams(const float* p, const float* gains, const float* delta, float* streams, std::int32_t d) {
  float* x0 = streams;
  float* x1 = streams + d;
  float* x2 = streams + 2 * static_cast<std::size_t>(d);
  float* x3 = streams + 3 * static_cast<std::size_t>(d);
  for (std::int32_t e = 0; e < d; ++e) {
    const float a0 = x0[e], a1 = x1[e], a2 = x2[e], a3 = x3[e], dl = delta[e];
    x0[e] = gains[0] * dl + p[0] * a0 + p[1] * a1 + p[2] * a2 + p[3] * a3;
    x1[e] = gains[1] * dl + p[4] * a0 + p[5] * a1 + p[6] * a2 + p[7] * a3;
    x2[e] = gains[2] * dl + p[8] * a0 + p[9] * a1 + p[10] * a2 + p[11] * a3;
    x3[e] = gains[3] * dl + p[12] * a0 + p[13] * a1 + p[14] * a2 + p[15] * a3;
  }
}

void sinkhorn_four(float* matrix, std::int32_t iterations, const CpuFeatures& features) {
  double p[16];
  for (int i = 0; i < 4; ++i) {
    const float* row = matrix + 4 * i;
    const float largest = std::max({row[0], row[1], row[2], row[3]});
    for (int j = 0; j < 4; ++j) p[4 * i + j] = std::exp(static_cast<double>(row[j] - largest));
  }
  if (features.has_avx2) {
    detail::sinkhorn_four_steps_avx2(p, iterations);
  } else {
    detail::sinkhorn_four_steps_portable(p, iterations);
  }
  for (int k = 0; k < 16; ++k) matrix[k] = static_cast<float>(p[k]);
}

}  // namespace

void detail::sinkhorn_four_steps_portable(double* p, std::int32_t iterations) {
  for (std::int32_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < 4; ++i) {
      const double sum = p[4 * i] + p[4 * i + 1] + p[4 * i + 2] + p[4 * i + 3];
      for (int j = 0; j < 4; ++j) p[4 * i + j] /= sum;
    }
    for (int j = 0; j < 4; ++j) {
      const double sum = p[j] + p[4 + j] + p[8 + j] + p[12 + j];
      for (int i = 0; i < 4; ++i) p[4 * i + j] /= sum;
    }
  }
}

void sinkhorn_log(float* x, std::int32_t m, std::int32_t iterations) {
  const auto normalise = [&](std::int32_t first, std::int32_t stride) {
    float largest = -1e30f;
    for (std::int32_t k = 0; k < m; ++k) largest = std::max(largest, x[first + k * stride]);
    float sum = 0.0f;
    for (std::int32_t k = 0; k < m; ++k) sum += std::exp(x[first + k * stride] - largest);
    const float shift = largest + std::log(sum);
    for (std::int32_t k = 0; k < m; ++k) x[first + k * stride] -= shift;
  };
  for (std::int32_t it = 0; it < iterations; ++it) {
    for (std::int32_t i = 0; i < m; ++i) normalise(i * m, 1);
    for (std::int32_t j = 0; j < m; ++j) normalise(j, m);
  }
  for (std::int32_t k = 0; k < m * m; ++k) x[k] = std::exp(x[k]);
}

void sinkhorn(float* matrix, std::int32_t m, std::int32_t iterations, const CpuFeatures& features) {
  if (m == 4) {
    sinkhorn_four(matrix, iterations, features);
  } else {
    sinkhorn_log(matrix, m, iterations);
  }
}

void streams_read(const StreamMixRecord& r, const float* streams, std::int32_t own, float* h, StreamCode& code,
                  const CpuFeatures& features) {
  thread_local std::vector<float> normalised;
  const std::int32_t m = r.streams;
  const std::int32_t d = r.width;
  const std::int32_t n = m * d;
  float* v = scratch(normalised, static_cast<std::size_t>(n));
  rms_scale(streams, v, n, features);
  code.scale = quantize_vector(v, n, code.values, &code.sum, features);

  float weights[max_streams];
  stream_gates(r.proj_pre, r.scale_pre, r.alpha_pre, r.bias_pre, m, n, own, 4.0f, code, weights, features);
  for (std::int32_t e = 0; e < d; ++e) h[e] = weights[0] * streams[e];
  for (std::int32_t i = 1; i < m; ++i) {
    const float* x = streams + static_cast<std::size_t>(i) * static_cast<std::size_t>(d);
    for (std::int32_t e = 0; e < d; ++e) h[e] += weights[i] * x[e];
  }
}

void streams_write(const StreamMixRecord& r, const StreamCode& code, std::int32_t own, const float* h_after,
                   const float* h_before, float* streams, const CpuFeatures& features) {
  thread_local std::vector<float> delta_buffer;
  thread_local std::vector<float> next_buffer;
  const std::int32_t m = r.streams;
  const std::int32_t d = r.width;
  const std::int32_t n = m * d;

  float gains[max_streams];
  stream_gates(r.proj_post, r.scale_post, r.alpha_post, r.bias_post, m, n, own, 0.0f, code, gains, features);
  for (std::int32_t i = 0; i < m; ++i) gains[i] *= 2.0f;
  float mixing[max_streams * max_streams];
  projection_logits(r.proj_res, r.scale_res, m * m, n, code, mixing, features);
  const float alpha_res = half_to_float(*r.alpha_res);
  for (std::int32_t k = 0; k < m * m; ++k) mixing[k] = half_to_float(r.bias_res[k]) + mixing[k] * alpha_res;
  sinkhorn(mixing, m, sinkhorn_iterations, features);

  float* delta = scratch(delta_buffer, static_cast<std::size_t>(d));
  for (std::int32_t e = 0; e < d; ++e) delta[e] = h_after[e] - h_before[e];
  if (m == 4) {
    mix_four_streams(mixing, gains, delta, streams, d);
  } else {
    mix_streams(mixing, gains, delta, streams, m, d, scratch(next_buffer, static_cast<std::size_t>(n)));
  }
}

void streams_output(const float* streams, std::int32_t m, std::int32_t d, const std::uint16_t* norm, float* y,
                    const CpuFeatures& features) {
  std::copy_n(streams, d, y);
  for (std::int32_t i = 1; i < m; ++i) {
    const float* x = streams + static_cast<std::size_t>(i) * static_cast<std::size_t>(d);
    for (std::int32_t e = 0; e < d; ++e) y[e] += x[e];
  }
  const float inverse = 1.0f / static_cast<float>(m);
  for (std::int32_t e = 0; e < d; ++e) y[e] *= inverse;
  rms_norm(y, norm, y, d, features);
}

void detail::stream_projection_portable(const std::int8_t* rows, std::int32_t count, std::int32_t n,
                                        const std::int8_t* z, std::int32_t* out) {
  for (std::int32_t r = 0; r < count; ++r) {
    const std::int8_t* row = rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
    std::int32_t sum = 0;
    for (std::int32_t e = 0; e < n; ++e) sum += static_cast<std::int32_t>(row[e]) * z[e];
    out[r] = sum;
  }
}

void stream_projection(const std::int8_t* rows, std::int32_t count, std::int32_t n, const std::int8_t* z,
                       std::int32_t z_sum, std::int32_t* out, const CpuFeatures& features) {
  if (features.has_vnni && n % 64 == 0) {
    detail::stream_projection_vnni(rows, count, n, z, z_sum, out);
  } else if (features.has_avx2) {
    detail::stream_projection_avx2(rows, count, n, z, out);
  } else {
    detail::stream_projection_portable(rows, count, n, z, out);
  }
}

}  // namespace quenta
