/*
 * Compares dequantize_row with a slow reference built from the definition of the storage format.
 * reference_row decodes a group's codes, undoes the rotation in double and applies the group
 * scale; the tests then compare columns for each code and level, and look at the ternary code
 * separately.
 */
#include "engine/compute/kernels/dequantize.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "engine/compute/kernels/codes.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

// Row r of the real weights, straight from the definition: float levels times
// group scale, multiplied by the orthonormal Hadamard matrix, in double.
std::vector<double> reference_row(const LevelTables& t, const QuantMatrix& w, int r) {
  std::vector<double> out(w.columns);
  for (int g = 0; g < w.groups(); ++g) {
    const std::uint8_t* codes = w.row_codes(r) + g * w.group_bytes();
    for (int i = 0; i < kGroupSize && g * kGroupSize + i < w.columns; ++i) {
      double sum = 0;
      // The sum covers the whole group even when the row ends inside it, because the rotation
      // spreads each stored value over all columns of the group.
      for (int j = 0; j < kGroupSize; ++j) {
        const double value = t.of(w.code).values[detail::code_at(codes, w.bits(), j)];
        // The parity of the shared bits is the sign of Hadamard entry (i, j): i = 3, j = 1 share
        // one bit and give minus, i = 3, j = 3 share two and give plus.
        sum += (std::popcount(static_cast<unsigned>(i & j)) % 2 ? -value : value);
      }
      out[g * kGroupSize + i] = sum * w.row_scales(r)[g] / std::sqrt(128.0);
    }
  }
  return out;
}

TEST(DequantizeRow, MatchesTheRotatedDefinitionForEveryCodeAndLevel) {
  const LevelTables t = build_level_tables(test::codebook());
  for (const auto& level : test::runnable_levels()) {
    for (int code : {0, 1, 2, 3, 4, 5}) {
      const test::OwnedMatrix m(3, 300, code, 7 + code);
      for (int r = 0; r < 3; ++r) {
        // 300 columns leave 44 in the third group, so a path that writes whole groups would
        // overwrite the extra element and its marker value.
        std::vector<float> out(301, 123.0f);
        dequantize_row(t, m.view, r, out.data(), level.features);
        const auto want = reference_row(t, m.view, r);
        for (int c = 0; c < 300; ++c)
          ASSERT_NEAR(out[c], want[c], 1e-5) << level.name << " code " << code << " col " << c;
        EXPECT_EQ(out[300], 123.0f) << "wrote past the last column";
      }
    }
  }
}

TEST(DequantizeRow, TernaryValueTwoDecodesLikeZero) {
  const LevelTables t = build_level_tables(test::codebook());
  test::OwnedMatrix twos(1, 128, 5, 1), zeros(1, 128, 5, 1);
  // 32 bytes hold the 128 two-bit codes of the single group. The scales lie behind them and stay
  // as drawn, so the zero result must come from the levels.
  std::fill_n(twos.data.begin(), 32, 0xAA);   // every 2-bit value is 2
  std::fill_n(zeros.data.begin(), 32, 0x00);
  std::vector<float> a(128), b(128);
  dequantize_row(t, twos.view, 0, a.data());
  dequantize_row(t, zeros.view, 0, b.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, std::vector<float>(128, 0.0f));
}

}  // namespace
}  // namespace quenta
