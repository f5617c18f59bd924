#include "engine/compute/kernels/linear.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/dequantize.hpp"
#include "engine/compute/kernels/linear_tiles.hpp"
#include "engine/compute/kernels/quantize.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

struct Reference {
  std::vector<double> y;      // exact integer group dots, scaled in double
  std::vector<double> bound;  // the same sum over the magnitudes of the single products
};

// The product from its definition, on the portable quantisation of x.
Reference reference_linear(const LevelTables& t, const QuantMatrix& w, const std::vector<float>& x, int rows) {
  // An empty feature set selects the portable path, so the reference does not depend on the vector
  // code under test.
  KernelContext ctx = test::make_context({}, &t);
  quantize_rows(ctx, x.data(), rows, w.columns);
  const CodeLevels& levels = t.of(w.code);
  // Both vectors start at zero because the group loop adds into them; row r of the output occupies
  // w.rows consecutive entries.
  Reference ref{std::vector<double>(rows * w.rows), std::vector<double>(rows * w.rows)};
  for (int r = 0; r < rows; ++r) {
    for (int n = 0; n < w.rows; ++n) {
      for (int g = 0; g < w.groups(); ++g) {
        const std::uint8_t* codes = w.row_codes(n) + g * w.group_bytes();
        // Groups of all input rows lie one after another: with 3 groups per row, row 1, group 2
        // starts at (3 + 2) * 128 = 640.
        const std::int8_t* q = ctx.multi.values.data() + (r * w.groups() + g) * kGroupSize;
        std::int64_t dot = 0, magnitude = 0;
        for (int e = 0; e < kGroupSize; ++e) {
          const int product = levels.q8[detail::code_at(codes, w.bits(), e)] * q[e];
          dot += product;
          magnitude += std::abs(product);
        }
        // Three factors turn the integer dot back into a real number: the weight group's scale,
        // the activation group's scale and the step of the 8-bit levels. All are positive or zero,
        // so bound stays a valid magnitude.
        const double scale = static_cast<double>(w.row_scales(n)[g]) *
                             ctx.multi.scales.data()[r * w.groups() + g] * levels.scale;
        ref.y[r * w.rows + n] += static_cast<double>(dot) * scale;
        ref.bound[r * w.rows + n] += static_cast<double>(magnitude) * scale;
      }
    }
  }
  return ref;
}

struct Shape {
  int n, k, rows;
};

// Every path of every code against the definition, on shapes whose columns
// are not whole groups and whose features are not whole tiles. Paths may sum
// partial integer dots in float in any order, hence a tolerance of a few
// roundings of the products' magnitude: well below one integer unit.
TEST(Linear, EveryPathMatchesTheDefinition) {
  const LevelTables t = build_level_tables(test::codebook());
  const Shape shapes[] = {{37, 300, 1}, {80, 256, 1}, {9, 128, 1}, {3, 100, 1},
                          {70, 200, 2}, {21, 384, 5}, {33, 130, 17}, {20, 300, 40}, {16, 128, 64}};
  for (const auto& level : test::runnable_levels()) {
    for (int code : {0, 1, 2, 3, 4, 5}) {
      for (const Shape& s : shapes) {
        const test::OwnedMatrix m(s.n, s.k, code, 100 + code + s.n);
        const auto x = test::random_floats(static_cast<std::size_t>(s.rows) * s.k, s.k + s.rows);
        const Reference ref = reference_linear(t, m.view, x, s.rows);
        KernelContext ctx = test::make_context(level.features, &t, test::chunked_parallel());
        // Starting from -1 exposes outputs that linear leaves unwritten or adds to instead of
        // overwriting.
        std::vector<float> y(s.rows * s.n, -1.0f);
        linear(ctx, x.data(), m.view, y.data(), s.rows);
        // The tolerance follows the summed magnitudes, not the result, because cancellation can
        // leave a small result with the rounding error of large terms. The tiny constant covers a
        // bound of zero.
        for (int i = 0; i < s.rows * s.n; ++i)
          ASSERT_NEAR(y[i], ref.y[i], 3e-7 * ref.bound[i] + 1e-30)
              << level.name << " code " << code << " shape " << s.n << "x" << s.k << " R" << s.rows << " at " << i;
      }
    }
  }
}

// The vector and multi-row kernels against the portable one on the same
// activations: row counts that fill the register blocks unevenly (5 rows run
// as 3 + 2), features that leave the last 16-feature block short, partial
// groups; 4-bit matrices both from their archive codes and from their
// load-time tiles.
TEST(Linear, MultiRowPathsHoldToThePortableKernel) {
  const LevelTables t = build_level_tables(test::codebook());
  const Shape shapes[] = {{16, 128, 2}, {17, 200, 3}, {40, 1000, 4}, {1, 300, 5}, {33, 256, 8}, {50, 130, 64},
                          {37, 300, 1}, {16, 128, 1}, {100, 1000, 1}, {3, 100, 1}};
  for (const auto& level : test::runnable_levels()) {
    if (level.name == "portable") continue;
    for (int code : {0, 1, 2, 3, 4, 5}) {
      for (const Shape& s : shapes) {
        const test::OwnedMatrix m(s.n, s.k, code, 300 + code + s.n);
        const auto x = test::random_floats(static_cast<std::size_t>(s.rows) * s.k, s.k + s.rows, 2.0f);
        const auto tiles = tile_codes(m.view, level.features);
        EXPECT_EQ(tiles.empty(), code_bits(code) != 4) << level.name << " code " << code;
        QuantMatrix tiled = m.view;
        tiled.tiles = tiles.empty() ? nullptr : tiles.data();
        KernelContext portable = test::make_context({}, &t);
        KernelContext fast = test::make_context(level.features, &t, test::chunked_parallel());
        std::vector<float> expected(s.rows * s.n);
        linear(portable, x.data(), m.view, expected.data(), s.rows);
        const Reference ref = reference_linear(t, m.view, x, s.rows);
        const QuantMatrix* paths[] = {&m.view, &tiled};
        std::vector<float> untiled;
        for (const QuantMatrix* w : paths) {
          if (w->tiles == nullptr && w == &tiled) continue;
          std::vector<float> y(s.rows * s.n, -1.0f);
          linear(fast, x.data(), *w, y.data(), s.rows);
          for (int i = 0; i < s.rows * s.n; ++i)
            ASSERT_NEAR(y[i], expected[i], 6e-7 * ref.bound[i] + 1e-30)
                << level.name << " code " << code << (w == &tiled ? " tiled" : "") << " shape " << s.n << "x"
                << s.k << " R" << s.rows << " at " << i;
          // Reading the codes from the tiles changes nothing in the sums (one
          // row: in the features of whole 4-feature tiles; the archive-code
          // path runs the rest one by one, with float sums per lane).
          if (w == &tiled && !level.features.has_vnni) {
            const int same = s.rows == 1 ? s.n / 4 * 4 : s.rows * s.n;
            EXPECT_TRUE(std::equal(y.begin(), y.begin() + same, untiled.begin()))
                << level.name << " code " << code << " shape " << s.n << "x" << s.k << " R" << s.rows;
          }
          untiled = y;
        }
      }
    }
  }
}

// Long rows: the single-row tiles take their scales in chunks of 64 groups,
// and matrices beyond 8 MiB of codes are read row by row from memory.
TEST(Linear, LongRowsAndLargeMatricesMatchTheDefinition) {
  const LevelTables t = build_level_tables(test::codebook());
  // 8300 columns make 65 groups, one more than a chunk of 64. The second shape has 262144 code
  // bytes per row at 4 bits, so 40 rows take 10 MiB and pass the 8 MiB limit.
  const Shape shapes[] = {{17, 8300, 1}, {40, 1 << 19, 1}};
  for (const auto& level : test::runnable_levels()) {
    for (const Shape& s : shapes) {
      for (int code : {4, 2, 1}) {
        // Two-bit or one-bit codes would shrink the large matrix to 5 or 2.5 MiB, below the limit
        // it is there to cross.
        if (s.k > 8300 && code != 4) continue;  // one large matrix is enough
        const test::OwnedMatrix m(s.n, s.k, code, 7 + code);
        const auto x = test::random_floats(s.k, 3);
        const Reference ref = reference_linear(t, m.view, x, 1);
        KernelContext ctx = test::make_context(level.features, &t);
        std::vector<float> y(s.n);
        linear(ctx, x.data(), m.view, y.data(), 1);
        for (int i = 0; i < s.n; ++i)
          ASSERT_NEAR(y[i], ref.y[i], 3e-7 * ref.bound[i] + 1e-30) << level.name << " code " << code << " K " << s.k;
      }
    }
  }
}

TEST(Linear, MissingColumnsReadAsZero) {
  const LevelTables t = build_level_tables(test::codebook());
  for (const auto& level : test::runnable_levels()) {
    for (int rows : {1, 3}) {
      test::OwnedMatrix narrow(20, 200, 4, 5);
      QuantMatrix wide = narrow.view;
      // Both widths round up to 2 groups, so rows keep their size and the scales their place; only
      // the number of columns read from x changes.
      wide.columns = 256;  // same bytes: the last group's codes beyond column 200 are real now
      auto x = test::random_floats(rows * 200, 9);
      std::vector<float> padded(rows * 256, 0.0f);
      // Source rows are 200 apart and padded ones 256, leaving 56 explicit zeros at the end of
      // each row.
      for (int r = 0; r < rows; ++r) std::copy_n(x.begin() + r * 200, 200, padded.begin() + r * 256);
      KernelContext ctx = test::make_context(level.features, &t);
      std::vector<float> a(rows * 20), b(rows * 20);
      linear(ctx, x.data(), narrow.view, a.data(), rows);
      linear(ctx, padded.data(), wide, b.data(), rows);
      EXPECT_EQ(a, b) << level.name;
    }
  }
}

TEST(Linear, CodeZeroIsCodeFourAndTernaryTwoIsZero) {
  const LevelTables t = build_level_tables(test::codebook());
  for (const auto& level : test::runnable_levels()) {
    for (int rows : {1, 4}) {
      KernelContext ctx = test::make_context(level.features, &t);
      const auto x = test::random_floats(rows * 256, 3);
      test::OwnedMatrix m(24, 256, 4, 11);
      QuantMatrix as_zero = m.view;
      // Only the copied view changes its code; both views read the same bytes and scales.
      as_zero.code = 0;
      std::vector<float> a(rows * 24), b(rows * 24);
      linear(ctx, x.data(), m.view, a.data(), rows);
      linear(ctx, x.data(), as_zero, b.data(), rows);
      EXPECT_EQ(a, b) << level.name;

      test::OwnedMatrix ternary(24, 256, 5, 12);
      // 24 rows of 2 groups at 32 bytes each are filled, which is exactly the code area; the
      // scales behind it remain.
      std::fill_n(ternary.data.begin(), 24 * 2 * 32, 0xAA);
      linear(ctx, x.data(), ternary.view, a.data(), rows);
      EXPECT_EQ(a, std::vector<float>(rows * 24, 0.0f)) << level.name;
    }
  }
}

// Rotated storage, level tables and scales agree: the float weights of
// dequantize_row times x differ from linear only by the 8-bit rounding of the
// activations (and of the levels).
TEST(Linear, DequantizedProductAgreesWithinEightBitError) {
  const LevelTables t = build_level_tables(test::codebook());
  for (int code : {0, 1, 2, 3, 5}) {
    const int n = 12, k = 300;
    test::OwnedMatrix m(n, k, code, 40 + code);
    const auto x = test::random_floats(k, 41);
    KernelContext ctx = test::make_context(cpu_features(), &t);
    std::vector<float> y(n);
    linear(ctx, x.data(), m.view, y.data(), 1);
    const CodeLevels& levels = t.of(code);
    for (int r = 0; r < n; ++r) {
      std::vector<float> row(k);
      dequantize_row(t, m.view, r, row.data());
      double exact = 0, bound = 0;
      for (int g = 0; g < m.view.groups(); ++g) {
        double w2 = 0, x2 = 0, largest = 0;
        for (int c = g * 128; c < std::min(k, g * 128 + 128); ++c) {
          exact += static_cast<double>(row[c]) * x[c];
          w2 += row[c] * row[c];
          x2 += x[c] * x[c];
        }
        // After the rotation the group's largest value is at most its norm.
        largest = std::sqrt(x2);
        // Rounding is off by at most half a step, and 128 such errors have a norm of at most
        // sqrt(128) half steps. For a group norm of 10 the step is at most 10 / 127, which gives
        // about 0.445.
        const double activation_error = std::sqrt(128.0) * largest / 127.0 / 2.0;
        const double level_error = std::sqrt(128.0) * levels.scale / 2.0 * m.view.row_scales(r)[g];
        // The norm of a product's error is limited by the other factor's norm (Cauchy-Schwarz), so
        // each error is multiplied by the norm of the opposite side.
        bound += std::sqrt(w2) * activation_error + level_error * std::sqrt(x2);
      }
      EXPECT_NEAR(y[r], exact, bound) << "code " << code << " row " << r;
      // If the weights or x were all zero, the comparison above would pass without showing
      // anything.
      EXPECT_GT(std::fabs(exact), 0.0);
    }
  }
}

// With and without the load-time tiles of the 4-bit codes (k = 3: one matrix
// without them, so the pass falls back to the archive codes).
TEST(Linear, MultiEqualsSeparateProducts) {
  const LevelTables t = build_level_tables(test::codebook());
  for (const auto& level : test::runnable_levels()) {
    for (int code : {4, 2, 3}) {
      for (int k : {2, 3, 4}) {
        for (bool with_tiles : {false, true}) {
          std::vector<std::unique_ptr<test::OwnedMatrix>> owned;
          std::vector<std::vector<std::uint8_t>> tiles(k);
          std::vector<QuantMatrix> views(k);
          std::vector<const QuantMatrix*> ws;
          std::vector<std::vector<float>> separate(k), fused(k);
          std::vector<float*> outputs;
          const auto x = test::random_floats(200, 77);
          KernelContext ctx = test::make_context(level.features, &t, test::chunked_parallel());
          for (int i = 0; i < k; ++i) {
            const int rows = i == 1 ? 7 : 40 + 3 * i;
            owned.push_back(std::make_unique<test::OwnedMatrix>(rows, 200, code, 90 + i));
            views[i] = owned.back()->view;
            if (with_tiles && !(k == 3 && i == 2)) tiles[i] = tile_codes(views[i], level.features);
            views[i].tiles = tiles[i].empty() ? nullptr : tiles[i].data();
            separate[i].resize(rows);
            fused[i].resize(rows);
            outputs.push_back(fused[i].data());
          }
          for (int i = 0; i < k; ++i) {
            ws.push_back(&views[i]);
            linear(ctx, x.data(), views[i], separate[i].data(), 1);
          }
          quantize_row(ctx, x.data(), 200, code);
          linear_multi(ctx, ws.data(), outputs.data(), k);
          for (int i = 0; i < k; ++i) {
            if (k == 3 && with_tiles && code_bits(code) == 4) {
              // The fallback pass reads the archive codes: the same values
              // in the features of whole 4-feature tiles.
              const int same = views[i].rows / 4 * 4;
              EXPECT_TRUE(std::equal(fused[i].begin(), fused[i].begin() + same, separate[i].begin()))
                  << level.name << " code " << code;
            } else {
              EXPECT_EQ(fused[i], separate[i]) << level.name << " code " << code << " k " << k;
            }
          }
        }
      }
    }
  }
}

TEST(Quantize, SingleRowOrdersAreTheMultiRowValuesRearranged) {
  const LevelTables t = build_level_tables(test::codebook());
  const auto x = test::random_floats(300, 5, 3.0f);
  KernelContext portable = test::make_context({}, &t);
  quantize_rows(portable, x.data(), 1, 300);
  for (const auto& level : test::runnable_levels()) {
    KernelContext ctx = test::make_context(level.features, &t);
    quantize_rows(ctx, x.data(), 1, 300);
    // 300 columns are padded to 3 * 128 values, so the filled-up tail of the last group is
    // compared as well.
    for (int i = 0; i < 3 * 128; ++i) ASSERT_EQ(ctx.multi.values.data()[i], portable.multi.values.data()[i]) << level.name;
    for (int g = 0; g < 3; ++g) ASSERT_EQ(ctx.multi.scales.data()[g], portable.multi.scales.data()[g]) << level.name;
    for (int code : {0, 1, 2, 3, 4, 5}) {
      ASSERT_EQ(quantize_row(ctx, x.data(), 300, code), 3);
      // The order inside a group depends on the code and on VNNI, so the test looks up where
      // element e was put before comparing.
      const auto layout = detail::row_layout(code, level.features.has_vnni);
      for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(ctx.single.scales.data()[g], ctx.multi.scales.data()[g]);
        std::int32_t sum = 0;
        for (int e = 0; e < 128; ++e) {
          const std::int8_t v = ctx.multi.values.data()[g * 128 + e];
          ASSERT_EQ(ctx.single.values.data()[g * 128 + detail::position_of(layout, e)], v);
          sum += v;
        }
        // An unsigned level is its signed one plus 128, so a dot over unsigned levels is too large
        // by 128 times this sum.
        EXPECT_EQ(ctx.single.sums.data()[g], sum);
      }
    }
  }
}

TEST(Quantize, ZeroGroupHasUnitScaleAndEveryPathRoundsAlike) {
  std::vector<float> x(300, 0.0f);
  for (int i = 150; i < 300; ++i) x[i] = (i - 225) * 0.5f;  // exact halves after scaling
  const auto levels = test::runnable_levels();
  for (const auto& level : levels) {
    KernelContext ctx = test::make_context(level.features);
    quantize_rows(ctx, x.data(), 1, 300);
    // The first 150 inputs are zero, which covers group 0 completely. Its scale must be 1 rather
    // than 0, with all values 0.
    EXPECT_EQ(ctx.multi.scales.data()[0], 1.0f);
    for (int e = 0; e < 128; ++e) EXPECT_EQ(ctx.multi.values.data()[e], 0);
    std::vector<std::int8_t> a(300), b(300);
    std::int32_t sa = 0, sb = 0;
    const auto v = test::random_floats(300, 8, 40.0f);
    // Return value, rounded values and sum must match the portable run exactly; 300 is no multiple
    // of 16 or 32, so the tail is included.
    EXPECT_EQ(quantize_vector(v.data(), 300, a.data(), &sa, level.features),
              quantize_vector(v.data(), 300, b.data(), &sb, CpuFeatures{}));
    EXPECT_EQ(a, b) << level.name;
    EXPECT_EQ(sa, sb);
  }
}

}  // namespace
}  // namespace quenta
