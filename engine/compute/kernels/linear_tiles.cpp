#include "engine/compute/kernels/linear_tiles.hpp"

namespace quenta {

std::vector<std::uint8_t> tile_codes(const QuantMatrix& w, const CpuFeatures& features) {
  if (!features.has_avx2 || code_bits(w.code) != 4 || w.rows <= 0) return {};
  const std::size_t blocks = (static_cast<std::size_t>(w.rows) + 15) / 16;
  std::vector<std::uint8_t> tiles(blocks * w.groups() * detail::kTileGroupBytes);
  detail::tile_codes_avx2(w, tiles.data());
  return tiles;
}

}  // namespace quenta
