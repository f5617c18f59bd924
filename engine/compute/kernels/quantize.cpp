#include "engine/compute/kernels/quantize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/hadamard.hpp"
#include "engine/compute/kernels/paths.hpp"
#include "engine/compute/kernels/quantize_avx2.hpp"

namespace quenta {
namespace {

// One group: the available inputs (the rest read as 0), rotated, quantised,
// and laid out in `layout` order. Returns the scale.
float quantize_group(const float* x, int available, std::int8_t* out, std::int32_t* sum, std::int32_t* lane_bias,
                     detail::RowLayout layout, const CpuFeatures& features) {
  if (features.has_vnni) return detail::quantize_group_vnni(x, available, out, sum, lane_bias, layout);
  if (features.has_avx2) return detail::quantize_group_avx2(x, available, out, sum, layout);
  alignas(64) float rotated[kGroupSize];
  std::memcpy(rotated, x, sizeof(float) * available);
  std::fill(rotated + available, rotated + kGroupSize, 0.0f);
  hadamard_block(rotated, kGroupSize, features);
  for (float& v : rotated) v *= detail::kInvRootGroup;
  if (layout == detail::RowLayout::natural) return quantize_vector(rotated, kGroupSize, out, sum, features);
  alignas(64) std::int8_t natural[kGroupSize];
  const float scale = quantize_vector(rotated, kGroupSize, natural, sum, features);
  for (int e = 0; e < kGroupSize; ++e) out[detail::position_of(layout, e)] = natural[e];
  return scale;
}

}  // namespace

float detail::quantize_vector_portable(const float* x, int n, std::int8_t* out, std::int32_t* sum) {
  float largest = 0.0f;
  for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(x[i]));
  // A zero vector takes scale 1, which avoids dividing by zero below and yields all zeros.
  const float scale = largest > 0.0f ? largest * kInv127 : 1.0f;
  std::int32_t total = 0;
  for (int i = 0; i < n; ++i) {
    // With a largest magnitude of 2.54 the scale is 0.02, so 1.0 becomes 50. The clamp keeps the
    // range symmetric, so -128 never appears.
    const long q = std::clamp(std::lroundf(x[i] / scale), -127L, 127L);
    out[i] = static_cast<std::int8_t>(q);
    total += static_cast<std::int32_t>(q);
  }
  if (sum != nullptr) *sum = total;
  return scale;
}

float quantize_vector(const float* x, int n, std::int8_t* out, std::int32_t* sum,
                      const CpuFeatures& features) {
  if (features.has_vnni) return detail::quantize_vector_vnni(x, n, out, sum);
  if (features.has_avx2) return detail::quantize_vector_avx2(x, n, out, sum);
  return detail::quantize_vector_portable(x, n, out, sum);
}

void quantize_rows(KernelContext& ctx, const float* x, int rows, int columns) {
  const int groups = (columns + kGroupSize - 1) / kGroupSize;
  QuantizedActivations& a = ctx.multi;
  const std::size_t total = static_cast<std::size_t>(rows) * groups;
  std::int8_t* values = a.values.reserve(total * kGroupSize);
  float* scales = a.scales.reserve(total);
  std::int32_t* sums = a.sums.reserve(total);
  std::int32_t* biases = a.lane_bias.reserve(ctx.features.has_vnni ? total * 16 : 0);
  a.rows = rows;
  a.groups = groups;
  a.layout_code = -1;
  const CpuFeatures features = ctx.features;
  // Shared out by group, not by row: a few rows then split evenly (5 rows over
  // two threads run as 2.5 + 2.5, not 2 + 3).
  ctx.parallel.run(static_cast<std::int64_t>(total), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t index = begin; index < end; ++index) {
      const std::int64_t r = index / groups;
      const int g = static_cast<int>(index % groups);
      scales[index] = quantize_group(x + r * columns + g * kGroupSize, std::min(kGroupSize, columns - g * kGroupSize),
                                     values + index * kGroupSize, sums + index, biases + index * 16,
                                     detail::RowLayout::natural, features);
    }
  });
}

int quantize_row(KernelContext& ctx, const float* x, int columns, int code) {
  const int groups = (columns + kGroupSize - 1) / kGroupSize;
  QuantizedActivations& a = ctx.single;
  std::int8_t* values = a.values.reserve(static_cast<std::size_t>(groups) * kGroupSize);
  float* scales = a.scales.reserve(groups);
  std::int32_t* sums = a.sums.reserve(groups);
  std::int32_t* biases = a.lane_bias.reserve(ctx.features.has_vnni ? static_cast<std::size_t>(groups) * 16 : 0);
  a.rows = 1;
  a.groups = groups;
  a.layout_code = code;
  // The order depends on the code and on the instruction set, so the row must be consumed by
  // kernels expecting that same pair.
  const detail::RowLayout layout = detail::row_layout(code, ctx.features.has_vnni);
  for (int g = 0; g < groups; ++g) {
    scales[g] = quantize_group(x + g * kGroupSize, std::min(kGroupSize, columns - g * kGroupSize),
                               values + g * kGroupSize, sums + g, biases + g * 16, layout, ctx.features);
  }
  return groups;
}

}  // namespace quenta
