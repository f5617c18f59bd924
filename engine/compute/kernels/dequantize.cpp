/*
 * Rebuilds one weight row as floats, a group at a time: codes become scaled levels, the Hadamard
 * transform is undone, and the normalised values go to out.
 */
#include "engine/compute/kernels/dequantize.hpp"

#include <algorithm>

#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/hadamard.hpp"

namespace quenta {

void dequantize_row(const LevelTables& levels, const QuantMatrix& w, int row, float* out,
                    const CpuFeatures& features) {
  const CodeLevels& table = levels.of(w.code);
  const int bits = w.bits();
  const std::uint8_t* codes = w.row_codes(row);
  const float* scales = w.row_scales(row);
  alignas(64) float group[kGroupSize];
  for (int g = 0; g < w.groups(); ++g) {
    const std::uint8_t* group_codes = codes + static_cast<std::size_t>(g) * w.group_bytes();
    for (int e = 0; e < kGroupSize; ++e)
      group[e] = table.values[detail::code_at(group_codes, bits, e)] * scales[g];
    hadamard_block(group, kGroupSize, features);
    // With 300 columns, group 2 writes only 300 - 256 = 44 values, but all 128 are decoded because
    // the transform mixes every element.
    const int count = std::min(kGroupSize, w.columns - g * kGroupSize);
    for (int e = 0; e < count; ++e) out[g * kGroupSize + e] = group[e] * detail::kInvRootGroup;
  }
}

}  // namespace quenta
