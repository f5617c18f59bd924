#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/level_tables.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"
#include "platform/pages/page_block.hpp"

namespace quenta::bench {

inline std::array<float, 28> codebook() {
  std::array<float, 28> cb{};
  const int sizes[] = {4, 8, 16};
  int at = 0;
  // Levels are spaced evenly around zero: size 4 gives -0.15, -0.05, 0.05 and 0.15. The three sets
  // lie one after another and fill 4 + 8 + 16 = 28 entries.
  for (int size : sizes)
    for (int i = 0; i < size; ++i) cb[at++] = (static_cast<float>(i) - (size - 1) / 2.0f) / size * 0.4f;
  return cb;
}

// A random block-quantised matrix in archive layout (scales all 1.0), on
// the memory the engine gives its archive copy: whole pages, and large pages
// from 2 MiB up.
struct Matrix {
  orrin::platform::PageBlock storage;
  std::size_t bytes = 0;
  std::vector<float> scales;
  QuantMatrix view;

  Matrix(int rows, int columns, int code) {
    const QuantMatrix shape{.rows = rows, .columns = columns, .code = code};
    const std::size_t code_bytes = static_cast<std::size_t>(rows) * shape.row_bytes();
    const std::size_t groups = static_cast<std::size_t>(rows) * shape.groups();
    // The scales follow the codes directly, as two bytes of binary16 per group.
    bytes = code_bytes + 2 * groups;
    storage = orrin::platform::PageBlock::allocate_streamed(bytes).value();
    auto* data = reinterpret_cast<std::uint8_t*>(storage.data());
    std::mt19937_64 rng(rows * 31 + columns);
    // Stopping at i + 8 <= code_bytes keeps the eight-byte copy from running into the scales.
    for (std::size_t i = 0; i + 8 <= code_bytes; i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(data + i, &r, 8);
    }
    for (std::size_t i = 0; i < groups; ++i) {
      data[code_bytes + 2 * i] = 0x00;
      data[code_bytes + 2 * i + 1] = 0x3C;  // binary16 1.0
    }
    view = quant_matrix_view(data, rows, columns, code);
    // Widening reads the scales through the view, so the view is built first and given its pointer
    // to the widened copy afterwards.
    scales = widen_group_scales(view);
    view.scales = scales.data();
  }
};

inline std::vector<float> floats(std::size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace quenta::bench
