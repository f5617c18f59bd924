#include <cstring>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

void prepare_row_panel(const QuantizedActivations& a, RowPanel& panel) {
  panel.rows = a.rows;
  panel.groups = a.groups;
  const int blocks = panel.row_blocks();
  const std::size_t cells = static_cast<std::size_t>(blocks) * a.groups;
  std::uint32_t* values = reinterpret_cast<std::uint32_t*>(panel.values.reserve(cells * 32 * 64));
  float* scales = panel.scales.reserve(cells * 16);
  std::int32_t* starts = panel.starts.reserve(cells * 16);
  for (int rb = 0; rb < blocks; ++rb) {
    for (int g = 0; g < a.groups; ++g) {
      const std::size_t cell = static_cast<std::size_t>(rb) * a.groups + g;
      std::uint32_t* out = values + cell * 32 * 16;
      for (int i = 0; i < 16; ++i) {
        const int r = rb * 16 + i;
        if (r >= a.rows) {
          for (int k4 = 0; k4 < 32; ++k4) out[k4 * 16 + i] = 0;
          scales[cell * 16 + i] = 0.0f;
          starts[cell * 16 + i] = 0;
          continue;
        }
        const std::size_t index = static_cast<std::size_t>(r) * a.groups + g;
        std::uint32_t q[32];
        std::memcpy(q, a.values.data() + index * kGroupSize, kGroupSize);
        for (int k4 = 0; k4 < 32; ++k4) out[k4 * 16 + i] = q[k4];
        scales[cell * 16 + i] = a.scales.data()[index];
        starts[cell * 16 + i] = -128 * a.sums.data()[index];
      }
    }
  }
}

}  // namespace quenta::detail
