/*
 * Checks the tables derived from the 28 codebook levels: float values, their 8-bit forms with a
 * common scale per code, and the thresholds for the quantised cache. build_level_tables comes
 * first, and build_cache_codebook derives its result from those tables.
 */
#include "engine/compute/kernels/level_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

TEST(LevelTables, CodebookLevelsScaleToEightBitsAndStartIndices) {
  const LevelTables t = build_level_tables(test::codebook());
  for (int code : {2, 3, 4}) {
    const CodeLevels& c = t.of(code);
    const int count = 1 << code;
    float largest = 0;
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(c.values[i], t.levels[LevelTables::start(code) + i]);
      largest = std::max(largest, std::fabs(c.values[i]));
    }
    // The largest magnitude maps to 127. For code 2 that is 0.1335, so the scale is about 0.00105
    // and the level 0.0400 becomes 38.
    EXPECT_FLOAT_EQ(c.scale, largest / 127.0f);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(c.q8[i], std::lroundf(c.values[i] / c.scale)) << code << " " << i;
      // Flipping the top bit adds 128 to the signed value: 38 becomes 166 and -38 becomes 90.
      EXPECT_EQ(c.u8[i], static_cast<std::uint8_t>(c.q8[i] ^ 0x80));
    }
  }
  EXPECT_EQ(t.of(0).q8, t.of(4).q8);
  EXPECT_EQ(t.of(0).values, t.of(4).values);

  const float a = 1.2240064f / std::sqrt(128.0f);
  // The codebook fills entries 0 to 27 (4 + 8 + 16 levels); the three ternary levels follow at 28
  // and the two binary ones at 31.
  EXPECT_FLOAT_EQ(t.levels[28], -a);
  EXPECT_EQ(t.levels[29], 0.0f);
  EXPECT_FLOAT_EQ(t.levels[30], a);
  // Ternary: stored 2 decodes to 0 exactly like 0.
  EXPECT_EQ(t.of(5).q8[0], 0);
  EXPECT_EQ(t.of(5).q8[2], 0);
  EXPECT_EQ(t.of(5).values[2], 0.0f);
  EXPECT_EQ(t.of(5).q8[1], 127);
  EXPECT_EQ(t.of(5).q8[3], -127);
  const float b = 0.7978845f / std::sqrt(128.0f);
  EXPECT_FLOAT_EQ(t.levels[31], -b);
  EXPECT_FLOAT_EQ(t.levels[32], b);
  EXPECT_FLOAT_EQ(t.of(1).scale, b / 127.0f);
  EXPECT_EQ(t.of(1).u8[0], 0x01);  // -127 ^ 0x80
}

TEST(LevelTables, ZeroCodebookGivesUnitScale) {
  const std::array<float, 28> zeros{};
  const LevelTables t = build_level_tables(zeros);
  // With all levels zero the largest magnitude is 0, and a scale of 0 would make the division by
  // it meaningless, hence 1.
  EXPECT_EQ(t.of(4).scale, 1.0f);
  EXPECT_EQ(t.of(2).q8[3], 0);
}

TEST(CacheCodebook, ThresholdsAreScaledMidpoints) {
  const LevelTables t = build_level_tables(test::codebook());
  EXPECT_FALSE(build_cache_codebook(t, 0));
  EXPECT_FALSE(build_cache_codebook(t, 5));
  for (int bits : {2, 3, 4}) {
    const auto c = build_cache_codebook(t, bits);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bits, bits);
    // There is one threshold fewer than levels. Multiplying the sum by 0.7071 is the midpoint
    // times the square root of 2: -0.1335 and -0.0400 give about -0.1227. The cache scale below
    // carries the same factor, which keeps thresholds and decoded values in one unit.
    for (int i = 0; i + 1 < (1 << bits); ++i)
      EXPECT_FLOAT_EQ(c->thresholds[i],
                      (t.of(bits).values[i] + t.of(bits).values[i + 1]) * 0.70710677f);
    EXPECT_FLOAT_EQ(c->cache_scale, t.of(bits).scale * 1.4142135f);
    EXPECT_EQ(c->q8, t.of(bits).q8);
  }
}

}  // namespace
}  // namespace quenta
