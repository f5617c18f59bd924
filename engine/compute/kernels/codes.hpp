#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/compute/kernels/quant_matrix.hpp"

// Helpers shared by the kernel paths: packed-code access and the element
// order of quantised single rows.
namespace quenta::detail {

inline constexpr float kInvRootGroup = 0.08838834764831845f;  // 1/sqrt(128)
inline constexpr float kInv127 = 0.007874016f;

// Code of element e in a group of b-bit codes packed least significant bit first.
inline int code_at(const std::uint8_t* group, int bits, int e) {
  const int bit = e * bits;
  const int byte = bit >> 3;
  const int shift = bit & 7;
  unsigned v = group[byte];
  if (shift + bits > 8) v |= static_cast<unsigned>(group[byte + 1]) << 8;
  return static_cast<int>((v >> shift) & ((1u << bits) - 1u));
}

// The codes of elements 8k .. 8k + 7, which fill exactly `bits` bytes.
inline void codes_of_eight(const std::uint8_t* packed, int bits, int k, int* out) {
  std::uint64_t v = 0;
  std::memcpy(&v, packed + k * bits, static_cast<std::size_t>(bits));
  const std::uint64_t mask = (1u << bits) - 1u;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<int>((v >> (bits * i)) & mask);
}

// How the single-row form orders a group's 128 values, so that the vector
// kernels unpack codes straight into matching positions.
enum class RowLayout { natural, pairs, quads };

inline RowLayout row_layout(int code, bool has_vnni) {
  switch (code) {
    case 2:
    case 5: return RowLayout::quads;  // element 4j + t at t*32 + j
    case 1: return has_vnni ? RowLayout::natural : RowLayout::pairs;
    default: return RowLayout::pairs;  // element 2j at j, 2j + 1 at 64 + j
  }
}

constexpr int position_of(RowLayout layout, int e) {
  switch (layout) {
    case RowLayout::pairs: return (e & 1) * 64 + (e >> 1);
    case RowLayout::quads: return (e & 3) * 32 + (e >> 2);
    default: return e;
  }
}

}  // namespace quenta::detail
