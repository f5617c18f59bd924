#include "engine/compute/kernels/quant_matrix.hpp"

#include "engine/compute/kernels/half.hpp"

namespace quenta {

QuantMatrix quant_matrix_view(const std::uint8_t* data, std::int32_t rows, std::int32_t columns,
                              std::int32_t code) {
  QuantMatrix w{.codes = data, .rows = rows, .columns = columns, .code = code};
  // The scales follow the last row's codes: 2 rows of 130 columns at 4 bits take 2 * 2 * 64 bytes,
  // so they start at byte 256.
  w.half_scales = data + static_cast<std::size_t>(rows) * w.row_bytes();
  return w;
}

std::vector<float> widen_group_scales(const QuantMatrix& w) {
  std::vector<float> out(static_cast<std::size_t>(w.rows) * w.groups());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = half_to_float(w.half_scale(i));
  return out;
}

}  // namespace quenta
