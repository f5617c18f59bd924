#include "engine/compute/kernels/quantize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/compute/kernels/codes.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

// Inputs whose rotated groups span many magnitudes: a few large values among
// small ones, exact zeros, and whole zero groups.
std::vector<float> mixed_rows(int rows, int columns, std::uint32_t seed, float spread) {
  auto x = test::random_floats(static_cast<std::size_t>(rows) * columns, seed, spread);
  for (std::size_t i = 0; i < x.size(); i += 37) x[i] *= 50.0f;
  for (std::size_t i = 5; i < x.size(); i += 11) x[i] = 0.0f;
  if (columns > 128)
    for (int r = 0; r < rows; ++r) std::fill_n(x.begin() + static_cast<std::size_t>(r) * columns + 128, 128, 0.0f);
  return x;
}

bool same_bytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// Every fast path gives the portable 8-bit values, scales and sums bit for
// bit, in both forms and every single-row order, on partial last groups.
TEST(Quantize, EveryPathGivesThePortableCodesAndScales) {
  struct Case {
    int rows, columns;
    float spread;
  };
  const Case cases[] = {{1, 37, 1.0f}, {3, 128, 1e-3f}, {2, 300, 1.0f}, {5, 1000, 40.0f}, {4, 1024, 1e-20f}};
  for (const auto& level : test::runnable_levels()) {
    for (const Case& c : cases) {
      const auto x = mixed_rows(c.rows, c.columns, c.columns + c.rows, c.spread);
      const int groups = (c.columns + 127) / 128;
      const std::size_t total = static_cast<std::size_t>(c.rows) * groups;
      KernelContext portable = test::make_context({});
      KernelContext fast = test::make_context(level.features, nullptr, test::chunked_parallel());
      quantize_rows(portable, x.data(), c.rows, c.columns);
      quantize_rows(fast, x.data(), c.rows, c.columns);
      EXPECT_TRUE(same_bytes(fast.multi.values.data(), portable.multi.values.data(), total * 128))
          << level.name << " " << c.rows << "x" << c.columns;
      EXPECT_TRUE(same_bytes(fast.multi.scales.data(), portable.multi.scales.data(), total * sizeof(float)))
          << level.name << " " << c.rows << "x" << c.columns;
      for (int code : {0, 1, 2, 3, 4, 5}) {
        ASSERT_EQ(quantize_row(portable, x.data(), c.columns, code), groups);
        ASSERT_EQ(quantize_row(fast, x.data(), c.columns, code), groups);
        // The order of the single row may follow the fast kernels' layout;
        // as a multiset per group position it must be the portable one.
        const auto layout = detail::row_layout(code, level.features.has_vnni);
        const auto portable_layout = detail::row_layout(code, false);
        for (int g = 0; g < groups; ++g) {
          for (int e = 0; e < 128; ++e)
            ASSERT_EQ(fast.single.values.data()[g * 128 + detail::position_of(layout, e)],
                      portable.single.values.data()[g * 128 + detail::position_of(portable_layout, e)])
                << level.name << " code " << code << " group " << g << " element " << e;
          EXPECT_EQ(fast.single.scales.data()[g], portable.single.scales.data()[g]);
          EXPECT_EQ(fast.single.sums.data()[g], portable.single.sums.data()[g]);
        }
      }
    }
  }
}

// A largest magnitude whose scale is exactly 1/4, so that (k + 1/2) / 4 is
// an exact tie and rounding half away from zero is what decides the value.
float largest_for_quarter_scale() {
  float m = 0.25f / 0.007874016f;
  while (m * 0.007874016f > 0.25f) m = std::nextafter(m, 0.0f);
  while (m * 0.007874016f < 0.25f) m = std::nextafter(m, 100.0f);
  return m;
}

TEST(Quantize, VectorPathsGiveThePortableValuesAtEveryLength) {
  const float m = largest_for_quarter_scale();
  ASSERT_EQ(m * 0.007874016f, 0.25f);
  for (const auto& level : test::runnable_levels()) {
    for (int n : {1, 7, 8, 31, 32, 33, 64, 100, 257}) {
      auto x = test::random_floats(n, n, 3.0f);
      for (int i = 0; i < n; i += 2) x[i] = (static_cast<float>(i % 61) - 30.5f) * 0.25f;  // ties
      x[n / 2] = n % 2 == 0 ? m : -m;  // the largest magnitude somewhere inside
      std::vector<std::int8_t> a(n), b(n);
      std::int32_t sa = 0, sb = 0;
      const float fast = quantize_vector(x.data(), n, a.data(), &sa, level.features);
      const float portable = quantize_vector(x.data(), n, b.data(), &sb, CpuFeatures{});
      EXPECT_EQ(fast, portable) << level.name << " n " << n;
      EXPECT_EQ(a, b) << level.name << " n " << n;
      EXPECT_EQ(sa, sb) << level.name << " n " << n;
    }
  }
}

}  // namespace
}  // namespace quenta
