#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/compute/kernels/features.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

namespace quenta {

// A load-time copy of a 4-bit matrix's codes and group scales in the order the
// AVX2 kernels read them (the archive bytes stay the source of truth; this is
// the same information rearranged). Per block of 16 features (the last padded
// with code 0) and per group, 32 quads of elements of 32 bytes each: byte
// 4f + e holds in its low nibble the code of element 4q + e of feature f and
// in its high nibble that of feature 8 + f. After the codes of all blocks, per
// block and group the 16 features' widened scales (0 for padding), so that a
// block's scales of one group are one 64-byte read. The codes are the size of
// the archive's, rounded up to whole blocks of 16 features; the scales add
// 4 bytes per group and feature (1/16 of the codes).
//
// Empty unless the matrix has 4-bit codes (code 0 or 4) and the processor
// has AVX2; point QuantMatrix::tiles at the data to use it.
std::vector<std::uint8_t> tile_codes(const QuantMatrix& w, const CpuFeatures& features = cpu_features());

namespace detail {
inline constexpr int kTileGroupBytes = 16 * 64;  // one group of one 16-feature block
inline constexpr int kTileBlock = 16;

inline std::size_t tile_blocks(const QuantMatrix& w) {
  return (static_cast<std::size_t>(w.rows) + kTileBlock - 1) / kTileBlock;
}
// The 16 scales of group g of the block of feature n0 (n0 a multiple of 16).
inline const float* tile_scales(const QuantMatrix& w, int n0, int g) {
  const std::size_t codes = tile_blocks(w) * w.groups() * kTileGroupBytes;
  const std::size_t cell = static_cast<std::size_t>(n0 / kTileBlock) * w.groups() + g;
  return reinterpret_cast<const float*>(w.tiles + codes) + cell * kTileBlock;
}
void tile_codes_avx2(const QuantMatrix& w, std::uint8_t* out);
}  // namespace detail

}  // namespace quenta
