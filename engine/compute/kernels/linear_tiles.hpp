#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/compute/kernels/features.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

namespace quenta {

// A load-time copy of a 4-bit matrix's codes in the order the multi-row AVX2
// kernel reads them (the archive bytes stay the source of truth; this is the
// same information rearranged). Per block of 16 features (the last padded
// with code 0) and per group, 32 quads of elements of 32 bytes each: byte
// 4f + e holds in its low nibble the code of element 4q + e of feature f and
// in its high nibble that of feature 8 + f. Same size as the codes, rounded
// up to whole blocks of 16 features.
//
// Empty unless the matrix has 4-bit codes (code 0 or 4) and the processor
// has AVX2; point QuantMatrix::tiles at the data to use it.
std::vector<std::uint8_t> tile_codes(const QuantMatrix& w, const CpuFeatures& features = cpu_features());

namespace detail {
inline constexpr int kTileGroupBytes = 16 * 64;  // one group of one 16-feature block
void tile_codes_avx2(const QuantMatrix& w, std::uint8_t* out);
}  // namespace detail

}  // namespace quenta
