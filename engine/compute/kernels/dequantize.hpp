#pragma once

#include "engine/compute/kernels/features.hpp"
#include "engine/compute/kernels/level_tables.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

namespace quenta {

// The float values of row `row` of w (its `columns` values): float levels
// times group scales, rotated back through the normalised Hadamard transform.
void dequantize_row(const LevelTables& levels, const QuantMatrix& w, int row, float* out,
                    const CpuFeatures& features = cpu_features());

}  // namespace quenta
