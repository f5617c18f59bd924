#pragma once

#include <cstdint>

#include "engine/compute/blocks/records.hpp"
#include "engine/compute/kernels/features.hpp"

namespace quenta {

// The 8-bit normalised streams of one position that streams_read computes
// and streams_write reuses.
struct StreamCode {
  std::int8_t* values = nullptr;  // m*d
  float scale = 1.0f;
  std::int32_t sum = 0;
};

// The layer input h (d floats) of one position from its m streams X (m*d
// floats); own = layer index mod m. Fills code (its values buffer must hold
// m*d bytes).
void streams_read(const StreamMixRecord& record, const float* streams, std::int32_t own, float* h, StreamCode& code,
                  const CpuFeatures& features = cpu_features());

// Writes the layer's contribution h_after - h_before back into the m streams
// of one position, mixing the old streams with a doubly-stochastic matrix.
void streams_write(const StreamMixRecord& record, const StreamCode& code, std::int32_t own, const float* h_after,
                   const float* h_before, float* streams, const CpuFeatures& features = cpu_features());

// A stack's output row: y = rms_norm of the mean of the m streams (d values
// each) with the final norm's weights.
void streams_output(const float* streams, std::int32_t m, std::int32_t d, const std::uint16_t* norm, float* y,
                    const CpuFeatures& features = cpu_features());

// Turns an m x m matrix of logits into a doubly-stochastic one in place: log
// domain in single precision, or the exponential domain in double for m = 4.
void sinkhorn(float* matrix, std::int32_t m, std::int32_t iterations, const CpuFeatures& features = cpu_features());

// The general log-domain form, for any m (sinkhorn uses it for m != 4).
void sinkhorn_log(float* matrix, std::int32_t m, std::int32_t iterations);

// out[r] = sum over n of rows[r][n] * z[n] for `count` rows of n bytes,
// exact; z_sum is the sum of z (the unsigned-dot path needs it).
void stream_projection(const std::int8_t* rows, std::int32_t count, std::int32_t n, const std::int8_t* z,
                       std::int32_t z_sum, std::int32_t* out, const CpuFeatures& features = cpu_features());

namespace detail {
void stream_projection_portable(const std::int8_t* rows, std::int32_t count, std::int32_t n, const std::int8_t* z,
                                std::int32_t* out);
void stream_projection_avx2(const std::int8_t* rows, std::int32_t count, std::int32_t n, const std::int8_t* z,
                            std::int32_t* out);
void stream_projection_vnni(const std::int8_t* rows, std::int32_t count, std::int32_t n, const std::int8_t* z,
                            std::int32_t z_sum, std::int32_t* out);
// The alternating row and column divisions of the four-stream form on a
// row-major 4 x 4 matrix of doubles: each sum taken in index order and every
// element divided by it, so both paths give the same bits.
void sinkhorn_four_steps_portable(double* p, std::int32_t iterations);
void sinkhorn_four_steps_avx2(double* p, std::int32_t iterations);
}  // namespace detail

}  // namespace quenta
