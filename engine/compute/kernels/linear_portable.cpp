/*
 * Computes the same kind of group-wise products in plain C++, for one feature or for a range of
 * features against several rows. decode_group expands a group's codes to signed levels in the
 * order of the activations, an integer dot follows, and the scaled group sums add up in float. The
 * decoder also serves the AVX2 kernels for codes and layouts they have no shortcut for.
 */
#include <algorithm>
#include <vector>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

void decode_group(const std::uint8_t* codes, int code, const std::int8_t* levels, RowLayout layout,
                  std::int8_t* out) {
  const int bits = code_bits(code);
  if (bits == 4 && layout == RowLayout::pairs) {
    for (int j = 0; j < 64; ++j) {
      // Byte 0x5A at j = 3 puts levels[10] at position 3 and levels[5] at position 67.
      out[j] = levels[codes[j] & 15];
      out[64 + j] = levels[codes[j] >> 4];
    }
  } else if (bits == 2 && layout == RowLayout::quads) {
    for (int t = 0; t < 4; ++t)
      for (int j = 0; j < 32; ++j) out[t * 32 + j] = levels[(codes[j] >> (2 * t)) & 3];
  } else {
    int eight[8];
    // Codes are unpacked eight at a time because eight codes fill a whole number of bytes at any
    // width, even 3 bits; position_of then places each element.
    for (int k = 0; k < kGroupSize / 8; ++k) {
      codes_of_eight(codes, bits, k, eight);
      for (int i = 0; i < 8; ++i) out[position_of(layout, 8 * k + i)] = levels[eight[i]];
    }
  }
}

float feature_portable(const QuantMatrix& w, int n, const CodeLevels& levels,
                       const QuantizedActivations& a, RowLayout layout) {
  const std::uint8_t* codes = w.row_codes(n);
  const float* scales = w.row_scales(n);
  std::int8_t decoded[kGroupSize];
  float acc = 0.0f;
  for (int g = 0; g < a.groups; ++g) {
    decode_group(codes + static_cast<std::size_t>(g) * w.group_bytes(), w.code, levels.q8.data(),
                 layout, decoded);
    const std::int8_t* q = a.values.data() + g * kGroupSize;
    std::int32_t dot = 0;
    for (int e = 0; e < kGroupSize; ++e) dot += decoded[e] * q[e];
    acc += static_cast<float>(dot) * (scales[g] * a.scales.data()[g]);
  }
  return acc * levels.scale;
}

void matrix_portable(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a,
                     int n_begin, int n_end, float* y) {
  const int rows = a.rows;
  thread_local std::vector<float> acc;
  acc.resize(rows);
  std::int8_t decoded[kGroupSize];
  for (int n = n_begin; n < n_end; ++n) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const std::uint8_t* codes = w.row_codes(n);
    const float* scales = w.row_scales(n);
    for (int g = 0; g < a.groups; ++g) {
      // Decoding sits outside the row loop, so the levels are reused by all rows.
      decode_group(codes + static_cast<std::size_t>(g) * w.group_bytes(), w.code, levels.q8.data(),
                   RowLayout::natural, decoded);
      for (int r = 0; r < rows; ++r) {
        const std::size_t index = static_cast<std::size_t>(r) * a.groups + g;
        const std::int8_t* q = a.values.data() + index * kGroupSize;
        std::int32_t dot = 0;
        for (int e = 0; e < kGroupSize; ++e) dot += decoded[e] * q[e];
        acc[r] += static_cast<float>(dot) * (scales[g] * a.scales.data()[index]);
      }
    }
    // y holds one row of w.rows values per activation row, so feature n fills column n.
    for (int r = 0; r < rows; ++r) y[static_cast<std::size_t>(r) * w.rows + n] = acc[r] * levels.scale;
  }
}

}  // namespace quenta::detail
