#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quenta {

// Weights per quantisation group; every block-quantised matrix uses it.
inline constexpr int kGroupSize = 128;

// Bits per stored weight for an entry code (0 stands for the 4-bit code,
// 5 for the 2-bit ternary code).
constexpr int code_bits(int code) {
  switch (code) {
    case 0: return 4;
    case 5: return 2;
    default: return code;
  }
}

// Bytes of packed codes in one group of an entry code.
constexpr int code_group_bytes(int code) { return code_bits(code) * kGroupSize / 8; }

// One block-quantised matrix, read in place: `rows` output features, each a
// sequence of ceil(columns / 128) groups of 128 codes packed least significant
// bit first, followed in the archive by one binary16 scale per group.
struct QuantMatrix {
  const std::uint8_t* codes = nullptr;        // rows x groups x group bytes
  const std::uint8_t* half_scales = nullptr;  // rows x groups binary16, little-endian
  const float* scales = nullptr;              // rows x groups, the widened scales
  const std::uint8_t* tiles = nullptr;        // optional load-time layout (linear_tiles.hpp)
  std::int32_t rows = 0;
  std::int32_t columns = 0;
  std::int32_t code = 0;

  int groups() const { return (columns + kGroupSize - 1) / kGroupSize; }
  int bits() const { return code_bits(code); }
  int group_bytes() const { return code_group_bytes(code); }
  std::size_t row_bytes() const { return static_cast<std::size_t>(groups()) * group_bytes(); }
  const std::uint8_t* row_codes(int r) const { return codes + r * row_bytes(); }
  const float* row_scales(int r) const {
    return scales + static_cast<std::size_t>(r) * groups();
  }
  std::uint16_t half_scale(std::size_t index) const {
    std::uint16_t h;
    std::memcpy(&h, half_scales + 2 * index, 2);
    return h;
  }
};

// The view of a kind-3 tensor's data: codes first, then the half scales.
// `scales` stays empty until the caller points it at the widened copy.
QuantMatrix quant_matrix_view(const std::uint8_t* data, std::int32_t rows,
                              std::int32_t columns, std::int32_t code);

// The rows x groups half scales of a matrix widened to float, in order.
std::vector<float> widen_group_scales(const QuantMatrix& w);

}  // namespace quenta
