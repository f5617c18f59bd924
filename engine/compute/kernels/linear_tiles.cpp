#include "engine/compute/kernels/linear_tiles.hpp"

#include <cstring>

namespace quenta {

std::vector<std::uint8_t> tile_codes(const QuantMatrix& w, const CpuFeatures& features) {
  if (!features.has_avx2 || code_bits(w.code) != 4 || w.rows <= 0) return {};
  const std::size_t blocks = detail::tile_blocks(w), groups = static_cast<std::size_t>(w.groups());
  const std::size_t code_bytes = blocks * groups * detail::kTileGroupBytes;
  std::vector<std::uint8_t> tiles(code_bytes + blocks * groups * detail::kTileBlock * sizeof(float));
  detail::tile_codes_avx2(w, tiles.data());
  std::uint8_t* scales = tiles.data() + code_bytes;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t g = 0; g < groups; ++g) {
      for (int f = 0; f < detail::kTileBlock; ++f) {
        const std::size_t n = b * detail::kTileBlock + f;
        const float s = n < static_cast<std::size_t>(w.rows) ? w.row_scales(static_cast<int>(n))[g] : 0.0f;
        std::memcpy(scales + ((b * groups + g) * detail::kTileBlock + f) * sizeof(float), &s, sizeof(float));
      }
    }
  }
  return tiles;
}

}  // namespace quenta
