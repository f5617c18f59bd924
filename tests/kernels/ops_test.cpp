#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>

#include "engine/compute/kernels/activation.hpp"
#include "engine/compute/kernels/attention.hpp"
#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/dot.hpp"
#include "engine/compute/kernels/hadamard.hpp"
#include "engine/compute/kernels/kron.hpp"
#include "engine/compute/kernels/norm.hpp"
#include "engine/compute/kernels/paths.hpp"
#include "engine/compute/kernels/rope.hpp"
#include "engine/compute/kernels/weighted_sum.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

TEST(Hadamard, EveryPathIsTheSameButterflyAndSelfInverse) {
  for (const auto& level : test::runnable_levels()) {
    for (int n : {1, 2, 8, 16, 32, 128, 512}) {
      const auto x = test::random_floats(n, n);
      auto fast = x, portable = x;
      hadamard_block(fast.data(), n, level.features);
      hadamard_block(portable.data(), n, CpuFeatures{});
      EXPECT_EQ(fast, portable) << level.name << " n " << n;
      // The transform is not normalised, so applying it twice multiplies by n, which the check
      // divides out again.
      hadamard_block(fast.data(), n, level.features);
      for (int i = 0; i < n; ++i) ASSERT_NEAR(fast[i] / n, x[i], 1e-5f);
    }
  }
  float v[4] = {1, 2, 3, 4};
  // The first step makes pair sums and differences 3, -1, 7, -1; the second combines entries two
  // apart into 10, -2, -4, 0. This also fixes the output order.
  hadamard_block(v, 4);
  EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{10, -2, -4, 0}));
}

TEST(DotI8, EveryPathIsExact) {
  std::vector<std::int8_t> a(301), b(301);
  for (int i = 0; i < 301; ++i) {
    a[i] = static_cast<std::int8_t>(i % 2 ? 127 : -127);
    // Both inputs stay within -127 to 127, so -128 does not occur. Even 301 products of 127 * 127
    // stay below 5 million and fit in 32 bits.
    b[i] = static_cast<std::int8_t>((i * 37) % 255 - 127);
  }
  for (const auto& level : test::runnable_levels())
    for (int n : {0, 5, 32, 64, 301}) {
      std::int32_t want = 0;
      for (int i = 0; i < n; ++i) want += a[i] * b[i];
      EXPECT_EQ(dot_i8(a.data(), b.data(), n, level.features), want) << level.name << " " << n;
    }
}

std::vector<std::uint16_t> half_weights(int n, float value) {
  // float_to_half handles normal values only: for zero its exponent would come out as -112, so
  // zero is written directly as the bit pattern 0.
  return std::vector<std::uint16_t>(n, value == 0.0f ? 0 : test::float_to_half(value));
}

TEST(RmsNorm, EveryPathNormalisesAndZeroWeightIsPureScaling) {
  for (const auto& level : test::runnable_levels()) {
    for (int n : {8, 37, 64, 1000}) {
      auto x = test::random_floats(n, n, 3.0f);
      double squares = 0;
      for (float v : x) squares += static_cast<double>(v) * v;
      const double inv = 1.0 / std::sqrt(squares / n + 1e-6);
      std::vector<float> y(n), z(n);
      const auto w = half_weights(n, 0.5f);
      rms_norm(x.data(), w.data(), y.data(), n, level.features);
      // Weights are stored as an offset from one, so 0.5 multiplies by 1.5 and 0 leaves pure
      // scaling.
      for (int i = 0; i < n; ++i) ASSERT_NEAR(y[i], x[i] * inv * 1.5, 2e-6 * std::fabs(x[i] * inv * 1.5) + 1e-7);
      const auto zero = half_weights(n, 0.0f);
      rms_norm(x.data(), zero.data(), y.data(), n, level.features);
      rms_scale(x.data(), z.data(), n, level.features);
      EXPECT_EQ(y, z) << level.name;
      // This comes last because it overwrites x, which the calls before it still need.
      rms_scale(x.data(), x.data(), n, level.features);  // in place
      EXPECT_EQ(x, z);
    }
  }
}

// Below the 16-wide paths every path rounds as the portable loops do, for
// any binary16 weight (subnormal, infinite and NaN ones included).
TEST(RmsNorm, EightWidePathIsThePortableOneBitForBit) {
  std::mt19937 rng(5);
  for (const auto& level : test::runnable_levels()) {
    if (level.features.has_avx512) continue;
    for (int n : {5, 64, 1003}) {
      const auto x = test::random_floats(n, 10 + n, 3.0f);
      std::vector<std::uint16_t> w(n);
      for (auto& h : w) h = static_cast<std::uint16_t>(rng());
      w[0] = 0x0001;  // the least subnormal
      w[1 % n] = 0x7C00;  // infinity
      w[2 % n] = 0xFE01;  // a negative NaN with a payload
      std::vector<float> y(n), y_ref(n), z(n), z_ref(n);
      rms_norm(x.data(), w.data(), y.data(), n, level.features);
      rms_norm(x.data(), w.data(), y_ref.data(), n, CpuFeatures{});
      rms_scale(x.data(), z.data(), n, level.features);
      rms_scale(x.data(), z_ref.data(), n, CpuFeatures{});
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(y_ref[i]))
            << level.name << " n " << n << " weight " << w[i];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(z[i]), std::bit_cast<std::uint32_t>(z_ref[i])) << level.name;
      }
    }
  }
}

TEST(Activation, FastPathsDifferOnlyInTheLastBits) {
  std::vector<float> x = test::random_floats(37, 1, 4.0f);
  // In float, exp(100) overflows, so both signs test the far ends. For -100 the true result is
  // about -4e-42; the absolute part of the tolerance lets a path return zero there.
  x[0] = 100.0f;
  x[1] = -100.0f;
  x[2] = 0.0f;
  const auto g = test::random_floats(37, 2, 4.0f);
  for (const auto& level : test::runnable_levels()) {
    auto s = x, gated = x;
    silu(s.data(), 37, level.features);
    sigmoid_gate(gated.data(), g.data(), 37, level.features);
    for (int i = 0; i < 37; ++i) {
      const double want_silu = x[i] / (1.0 + std::exp(-static_cast<double>(x[i])));
      const double want_gate = x[i] / (1.0 + std::exp(-static_cast<double>(g[i])));
      EXPECT_NEAR(s[i], want_silu, 1e-6 * std::fabs(want_silu) + 1e-30) << level.name << " " << x[i];
      EXPECT_NEAR(gated[i], want_gate, 1e-6 * std::fabs(want_gate) + 1e-30) << level.name;
    }
  }
}

// Floats from `from` towards `to` (same sign), every `stride`-th bit pattern.
std::vector<float> float_sweep(float from, float to, std::uint32_t stride) {
  std::vector<float> out;
  const std::uint32_t a = std::bit_cast<std::uint32_t>(from), b = std::bit_cast<std::uint32_t>(to);
  for (std::uint64_t u = a; u <= b; u += stride) out.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(u)));
  return out;
}

// The AVX2 softmax exponentials reproduce the library's std::exp exactly over
// what they are fed (x - max <= 0, through the subnormal results to 0); the
// AVX2 logistic functions equal the portable ones bit for bit on both signs.
TEST(Activation, AvxTwoExponentialIsTheLibrarysBitForBit) {
  if (!cpu_features().has_avx2) GTEST_SKIP() << "no AVX2";
  std::vector<float> x = float_sweep(-0.0f, -110.0f, 211);  // the whole range, sampled
  // every float where the library leaves its main path and where the results go to the least subnormal and 0
  for (const auto& [from, to] : {std::pair{-87.5f, -88.5f}, std::pair{-103.0f, -104.5f}}) {
    const auto edge = float_sweep(from, to, 1);
    x.insert(x.end(), edge.begin(), edge.end());
  }
  x.insert(x.end(), {-std::numeric_limits<float>::infinity(), -1e30f, -std::numeric_limits<float>::denorm_min()});
  auto p = x;
  detail::exp_sum_avx2(p.data(), static_cast<int>(p.size()), 0.0f);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(p[i]) != std::bit_cast<std::uint32_t>(std::exp(x[i])) && wrong++ < 5)
      ADD_FAILURE() << "exp(" << x[i] << ") = " << p[i] << ", library " << std::exp(x[i]);
  }
  EXPECT_EQ(wrong, 0u);

  auto both = float_sweep(0.0f, 120.0f, 4099);
  for (const float v : float_sweep(0.0f, 120.0f, 4099)) both.push_back(-v);
  both.insert(both.end(), {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 88.7228f, 88.7229f, -88.7229f});
  const int n = static_cast<int>(both.size());
  auto s = both, s_ref = both, g = both, g_ref = both;
  detail::silu_avx2(s.data(), n);
  silu(s_ref.data(), n, CpuFeatures{});
  detail::sigmoid_gate_avx2(g.data(), both.data(), n);
  sigmoid_gate(g_ref.data(), both.data(), n, CpuFeatures{});
  std::vector<float> u(both.rbegin(), both.rend());
  auto u_ref = u;
  detail::glu_avx2(u.data(), both.data(), n);
  glu(u_ref.data(), both.data(), n, CpuFeatures{});
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(s[i]), std::bit_cast<std::uint32_t>(s_ref[i])) << "silu " << both[i];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(g[i]), std::bit_cast<std::uint32_t>(g_ref[i])) << "gate " << both[i];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(u[i]), std::bit_cast<std::uint32_t>(u_ref[i])) << "glu " << both[i];
  }
}

// Every one of the 2^32 floats (about half a minute): run with
// --gtest_also_run_disabled_tests --gtest_filter='*EveryFloat*'.
TEST(Activation, DISABLED_AvxTwoExponentialOfEveryFloatIsTheLibrarys) {
  if (!cpu_features().has_avx2) GTEST_SKIP() << "no AVX2";
  std::vector<float> x(1 << 16);
  std::uint64_t wrong = 0;
  for (std::uint64_t start = 0; start < (std::uint64_t{1} << 32); start += x.size()) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::bit_cast<float>(static_cast<std::uint32_t>(start + i));
    auto p = x;
    detail::exp_sum_avx2(p.data(), static_cast<int>(p.size()), 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float want = std::exp(x[i]);
      if (std::bit_cast<std::uint32_t>(p[i]) != std::bit_cast<std::uint32_t>(want) &&
          !(std::isnan(p[i]) && std::isnan(want)) && wrong++ < 5)
        ADD_FAILURE() << "exp(" << x[i] << ") = " << p[i] << ", library " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// The depthwise convolutions' sums: every path adds the same terms in the same
// order, so the bits agree; widths around the 32- and 8-wide steps, and no terms.
TEST(WeightedSum, EveryPathIsThePortableBitForBit) {
  for (const int n : {1, 7, 8, 37, 64, 100}) {
    for (const int count : {0, 1, 3, 9}) {
      std::vector<std::vector<float>> x, k;
      std::vector<const float*> inputs, taps;
      for (int i = 0; i < count; ++i) {
        x.push_back(test::random_floats(static_cast<std::size_t>(n), static_cast<std::uint32_t>(10 * i + n)));
        k.push_back(test::random_floats(static_cast<std::size_t>(n), static_cast<std::uint32_t>(10 * i + n + 5)));
      }
      for (int i = 0; i < count; ++i) {
        inputs.push_back(x[static_cast<std::size_t>(i)].data());
        taps.push_back(k[static_cast<std::size_t>(i)].data());
      }
      std::vector<float> expected(static_cast<std::size_t>(n), -1.0f);
      detail::weighted_sum_portable(inputs.data(), taps.data(), count, n, expected.data());
      for (const test::Level& level : test::runnable_levels()) {
        std::vector<float> out(static_cast<std::size_t>(n), -1.0f);
        weighted_sum(inputs.data(), taps.data(), count, n, out.data(), level.features);
        for (int j = 0; j < n; ++j)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[static_cast<std::size_t>(j)]),
                    std::bit_cast<std::uint32_t>(expected[static_cast<std::size_t>(j)]))
              << level.name << " n=" << n << " count=" << count << " j=" << j;
      }
    }
  }
}

// Zero input rows and unwanted output rows left out change nothing in the
// wanted rows (zeros compare equal whatever their sign).
TEST(KronLinear, RowsLeftOutKeepTheWantedRows) {
  struct Case {
    int a, b, input_rows, output_rows;
  };
  for (const auto& level : test::runnable_levels()) {
    for (const Case c : {Case{32, 32, 16, 32}, Case{32, 32, 32, 16}, Case{32, 32, 16, 16}, Case{7, 32, 3, 5},
                         Case{4, 12, 1, 3}}) {
      auto x = test::random_floats(static_cast<std::size_t>(c.a * c.b), 4);
      std::fill(x.begin() + c.input_rows * c.b, x.end(), 0.0f);
      const auto v = test::random_floats(static_cast<std::size_t>(c.a * c.a), 5),
                 w = test::random_floats(static_cast<std::size_t>(c.b * c.b), 6);
      std::vector<float> full(static_cast<std::size_t>(c.a * c.b)), part(full.size());
      kron_linear(x.data(), v.data(), w.data(), c.a, c.b, full.data(), level.features);
      kron_linear_rows(x.data(), v.data(), w.data(), c.a, c.b, c.input_rows, c.output_rows, part.data(),
                       level.features);
      for (int i = 0; i < c.output_rows * c.b; ++i)
        ASSERT_EQ(part[static_cast<std::size_t>(i)], full[static_cast<std::size_t>(i)])
            << level.name << " a=" << c.a << " b=" << c.b << " " << c.input_rows << "/" << c.output_rows << " i=" << i;
    }
  }
}

TEST(KronLinear, EveryPathComputesVTransposedXW) {
  struct Case {
    int a, b;
  };
  for (const auto& level : test::runnable_levels()) {
    // X is a by b, V is a by a and W is b by b. The sizes mix multiples of 16 and 8 with 12
    // columns and 5 rows, so that leftover columns and rows occur.
    for (const Case c : {Case{32, 32}, Case{16, 8}, Case{4, 12}, Case{8, 64}, Case{5, 32}}) {
      const auto x = test::random_floats(c.a * c.b, 1), v = test::random_floats(c.a * c.a, 2),
                 w = test::random_floats(c.b * c.b, 3);
      std::vector<float> out(c.a * c.b);
      kron_linear(x.data(), v.data(), w.data(), c.a, c.b, out.data(), level.features);
      for (int j = 0; j < c.a; ++j) {
        for (int k = 0; k < c.b; ++k) {
          double want = 0, magnitude = 0;
          for (int m = 0; m < c.b; ++m) {
            double t = 0, tm = 0;
            for (int i = 0; i < c.a; ++i) {
              t += static_cast<double>(v[i * c.a + j]) * x[i * c.b + m];
              tm += std::fabs(static_cast<double>(v[i * c.a + j]) * x[i * c.b + m]);
            }
            want += t * w[m * c.b + k];
            // The absolute products set the tolerance, since terms of opposite sign may cancel to
            // almost nothing while their rounding errors remain.
            magnitude += tm * std::fabs(w[m * c.b + k]);
          }
          ASSERT_NEAR(out[j * c.b + k], want, 1e-6 * magnitude) << level.name << " " << c.a << "x" << c.b;
        }
      }
    }
  }
}

TEST(Rope, SingleStepFillMatchesDirectFillAndJumpsRestart) {
  RotaryTable stepped = make_rotary_table(64, 10000.0f);
  rope_fill(stepped, 0, 10);
  // Each call asks for the position right after the last one, which extends the block instead of
  // replacing it; first therefore stays 0.
  for (int p = 10; p < 40; ++p) rope_fill(stepped, p, 1);
  EXPECT_EQ(stepped.first, 0);
  EXPECT_EQ(stepped.last, 39);
  RotaryTable direct = make_rotary_table(64, 10000.0f);
  rope_fill(direct, 39, 1);
  for (int i = 0; i < 32; ++i) {
    // The stepped table starts at position 0, so position 39 begins at 39 * 32; the direct one
    // starts at 39 and has it at index 0. The tolerance leaves room for rounding gathered over the
    // single steps.
    EXPECT_NEAR(stepped.cos[39 * 32 + i], direct.cos[i], 2e-5);
    EXPECT_NEAR(stepped.sin[39 * 32 + i], direct.sin[i], 2e-5);
  }
  rope_fill(stepped, 45, 1);  // not the next position: direct fill, a new block
  EXPECT_EQ(stepped.first, 45);
  EXPECT_EQ(stepped.last, 45);
  EXPECT_EQ(stepped.cos[3], std::cos(45.0f * stepped.inv_freq[3]));

  auto row = test::random_floats(64, 4);
  const auto before = row;
  rope_rotate(stepped, row.data(), 64, 45);
  for (int i = 0; i < 32; ++i) {
    const float c = std::cos(45.0f * stepped.inv_freq[i]), s = std::sin(45.0f * stepped.inv_freq[i]);
    // Element i is rotated together with element i + 32, its partner in the other half of the row,
    // not with its neighbour.
    EXPECT_FLOAT_EQ(row[i], before[i] * c - before[i + 32] * s);
    EXPECT_FLOAT_EQ(row[i + 32], before[i] * s + before[i + 32] * c);
  }
  // A width of 1 has no pair to rotate, so the table is empty.
  EXPECT_TRUE(make_rotary_table(1, 10000.0f).inv_freq.empty());
}

// A one-layer cache in plain vectors.
struct Cache {
  int positions, heads, dk, dv, bits;
  std::vector<std::int8_t> keys8, values8, values8_t;
  std::vector<std::uint8_t> key_codes, value_codes;
  std::vector<float> key_scales, value_scales;
  CacheView view;

  Cache(int positions_, int heads_, int dk_, int dv_, int bits_)
      : positions(positions_), heads(heads_), dk(dk_), dv(dv_), bits(bits_) {
    const int rows = positions * heads;
    // The transposed values keep all positions of one component side by side, padded to a multiple
    // of 16: 40 positions give a stride of 48.
    const int stride = (positions + 15) / 16 * 16;
    if (bits == 0) {
      keys8.resize(rows * dk);
      values8.resize(rows * dv);
      values8_t.resize(heads * dv * stride);
    } else {
      // Multiplying before dividing keeps 3-bit rows exact: 16 values take 16 * 3 / 8 = 6 bytes.
      key_codes.resize(rows * dk * bits / 8);
      value_codes.resize(rows * dv * bits / 8);
    }
    key_scales.resize(rows);
    value_scales.resize(rows);
    // The view borrows the vectors' storage, so it is built after the last resize, and the vectors
    // must keep their size from here on.
    view = CacheView{keys8.data(), values8.data(), values8_t.data(), key_codes.data(), value_codes.data(),
                     key_scales.data(), value_scales.data(), heads, dk, dv, stride};
  }
};

// Every slot and head of the cache stored from random rows; the seeds of
// (position p, head h) are key_seed + 2p + h and value_seed + 2p + h.
void store_random_rows(const KernelContext& ctx, Cache& cache, int key_seed, int value_seed) {
  for (int p = 0; p < cache.positions; ++p)
    for (int h = 0; h < cache.heads; ++h) {
      auto k = test::random_floats(cache.dk, key_seed + p * 2 + h);
      auto v = test::random_floats(cache.dv, value_seed + p * 2 + h);
      cache_store(ctx, cache.view, p, h, k.data(), v.data());
    }
}

// The dequantised value row of (slot, head) as attend_row reads it back.
std::vector<double> stored_value(const Cache& c, const CacheCodebook* codebook, int slot, int head) {
  const int row = slot * c.heads + head;
  std::vector<double> out(c.dv);
  if (codebook == nullptr) {
    for (int i = 0; i < c.dv; ++i) out[i] = static_cast<double>(c.values8[row * c.dv + i]) * c.value_scales[row];
    return out;
  }
  // Slot 17, head 1 of 2 is row 35; with 32 values of 3 bits, its codes start at byte 35 * 12 =
  // 420.
  const std::uint8_t* codes = c.value_codes.data() + row * c.dv * c.bits / 8;
  std::vector<double> rotated(c.dv);
  for (int i = 0; i < c.dv; ++i)
    rotated[i] = codebook->q8[detail::code_at(codes, c.bits, i)] * static_cast<double>(c.value_scales[row]) *
                 codebook->cache_scale;
  for (int i = 0; i < c.dv; ++i) {
    double s = 0;
    // Coded rows are stored rotated. The Hadamard matrix divided by sqrt(dv) is its own inverse,
    // so applying it again gives the original row back.
    for (int j = 0; j < c.dv; ++j) s += (std::popcount(static_cast<unsigned>(i & j)) % 2 ? -rotated[j] : rotated[j]);
    out[i] = s / std::sqrt(static_cast<double>(c.dv));
  }
  return out;
}

TEST(Attention, EveryPathAgreesWithTheStoredCache) {
  const LevelTables t = build_level_tables(test::codebook());
  struct Shape {
    int dk, dv;
  };
  for (const auto& level : test::runnable_levels()) {
    for (const auto [dk, dv] : {Shape{64, 32}, Shape{32, 16}, Shape{256, 128}}) {
      for (int bits : {0, 2, 3, 4}) {
        const auto codebook = build_cache_codebook(t, bits);
        KernelContext ctx = test::make_context(level.features, &t);
        ctx.cache = codebook ? &*codebook : nullptr;
        const int positions = 40, heads = 2;
        Cache cache(positions, heads, dk, dv, bits);
        store_random_rows(ctx, cache, 1000, 5000);
        if (bits == 0) {  // transposed copy of every value row
          for (int p = 0; p < positions; ++p)
            for (int i = 0; i < dv; ++i)
              ASSERT_EQ(cache.values8_t[(1 * dv + i) * cache.view.transposed_stride + p],
                        cache.values8[(p * heads + 1) * dv + i]);
        }

        std::vector<int> keys;
        for (int p = 3; p < positions; p += 2) keys.push_back(p);
        const auto query = test::random_floats(dk, 7, 2.0f);
        auto q = query;
        std::vector<float> out(dv);
        attend_row(ctx, cache.view, 1, keys.data(), static_cast<int>(keys.size()), q.data(), 0.125f, out.data());

        // Reference: softmax over exact integer scores of the same quantised rows.
        KernelContext plain = test::make_context(CpuFeatures{}, &t);
        plain.cache = ctx.cache;
        auto q_ref = query;
        std::vector<float> out_ref(dv);
        attend_row(plain, cache.view, 1, keys.data(), static_cast<int>(keys.size()), q_ref.data(), 0.125f,
                   out_ref.data());
        for (int i = 0; i < dv; ++i)
          ASSERT_NEAR(out[i], out_ref[i], 2e-6) << level.name << " bits " << bits << " dk " << dk;

        // One listed position gives back exactly its stored value row.
        q = query;
        const int one = 17;
        attend_row(ctx, cache.view, 1, &one, 1, q.data(), 0.125f, out.data());
        const auto want = stored_value(cache, ctx.cache, one, 1);
        for (int i = 0; i < dv; ++i) {
          if (bits == 0) {
            EXPECT_EQ(out[i], static_cast<float>(want[i])) << level.name;
          } else {
            EXPECT_NEAR(out[i], want[i], 1e-6) << level.name << " bits " << bits;
          }
        }
      }
    }
  }
}

// Several query rows against one key list: each row's outputs and softmax
// weights are those of attend_row alone, however the rows are batched.
TEST(Attention, RowsAreSingleRowsBitForBit) {
  const LevelTables t = build_level_tables(test::codebook());
  struct Case {
    int bits, dv;
  };
  for (const auto& level : test::runnable_levels()) {
    for (const auto [bits, dv] : {Case{0, 64}, Case{0, 40}, Case{4, 32}}) {
      const auto codebook = build_cache_codebook(t, bits);
      KernelContext ctx = test::make_context(level.features, &t);
      ctx.cache = codebook ? &*codebook : nullptr;
      const int positions = 37, heads = 2, dk = 64;
      Cache cache(positions, heads, dk, dv, bits);
      store_random_rows(ctx, cache, 100, 900);
      std::vector<int> keys;
      for (int p = 1; p < positions; p += 3) keys.push_back(p);
      const int count = static_cast<int>(keys.size());
      for (int rows : {1, 2, 7, 13}) {
        const std::size_t q_stride = dk + 3, out_stride = dv + 5;
        const auto queries = test::random_floats(rows * q_stride, 40 + rows, 2.0f);
        auto q = queries;
        std::vector<float> out(rows * out_stride, -1.0f), probabilities(rows * (count + 1), -1.0f);
        attend_rows(ctx, cache.view, 1, keys.data(), count, q.data(), q_stride, rows, 0.125f, out.data(), out_stride,
                    probabilities.data(), count + 1);
        // The same rows with their weights sent to destinations in reverse order.
        auto q_into = queries;
        std::vector<float> out_into(rows * out_stride, -1.0f), scattered(rows * count, -1.0f);
        std::vector<float*> destinations;
        for (int i = 0; i < rows; ++i) destinations.push_back(scattered.data() + (rows - 1 - i) * count);
        attend_rows_into(ctx, cache.view, 1, keys.data(), count, q_into.data(), q_stride, rows, 0.125f,
                         out_into.data(), out_stride, destinations.data());
        ASSERT_EQ(out_into, out) << level.name;
        for (int i = 0; i < rows; ++i) {
          for (int j = 0; j < count; ++j) ASSERT_EQ(destinations[i][j], probabilities[i * (count + 1) + j]);
          std::vector<float> q1(queries.begin() + i * q_stride, queries.begin() + i * q_stride + dk), out1(dv),
              p1(count);
          attend_row(ctx, cache.view, 1, keys.data(), count, q1.data(), 0.125f, out1.data(), p1.data());
          for (int e = 0; e < dv; ++e)
            ASSERT_EQ(out[i * out_stride + e], out1[e]) << level.name << " bits " << bits << " rows " << rows;
          for (int j = 0; j < count; ++j) ASSERT_EQ(probabilities[i * (count + 1) + j], p1[j]) << level.name;
        }
      }
    }
  }
}

TEST(Attention, SoftmaxWeightsFollowTheScores) {
  // Two keys: one equal to the query, one opposite; values one-hot.
  KernelContext ctx = test::make_context(cpu_features());
  Cache cache(2, 1, 16, 16, 0);
  std::vector<float> k0(16, 1.0f), k1(16, -1.0f), v0(16, 0.0f), v1(16, 0.0f);
  v0[0] = 1.0f;
  v1[1] = 1.0f;
  cache_store(ctx, cache.view, 0, 0, k0.data(), v0.data());
  cache_store(ctx, cache.view, 1, 0, k1.data(), v1.data());
  std::vector<float> q(16, 0.25f), out(16);
  const int keys[] = {0, 1};
  attend_row(ctx, cache.view, 0, keys, 2, q.data(), 1.0f, out.data());
  // The dots are 16 * 0.25 = 4 and -4, and softmax depends only on their difference of 8. The
  // one-hot values put each key's weight into its own output element.
  const double p0 = 1.0 / (1.0 + std::exp(-8.0));  // scores +4 and -4
  EXPECT_NEAR(out[0], p0, 1e-6);
  EXPECT_NEAR(out[1], 1.0 - p0, 1e-6);
}

TEST(CacheStore, ZeroRowsAndThresholdCodes) {
  const LevelTables t = build_level_tables(test::codebook());
  for (const auto& level : test::runnable_levels()) {
    KernelContext ctx = test::make_context(level.features, &t);
    Cache plain(1, 1, 16, 16, 0);
    std::vector<float> zero(16, 0.0f), zero_v(16, 0.0f);
    cache_store(ctx, plain.view, 0, 0, zero.data(), zero_v.data());
    EXPECT_EQ(plain.key_scales[0], 1.0f);
    EXPECT_EQ(plain.value_scales[0], 1.0f);

    const auto codebook = build_cache_codebook(t, 3);
    ctx.cache = &*codebook;
    Cache coded(1, 1, 16, 16, 3);
    // Setting all bits first shows that storing really clears the old codes.
    std::fill(coded.key_codes.begin(), coded.key_codes.end(), 0xFF);
    cache_store(ctx, coded.view, 0, 0, zero.data(), zero_v.data());
    // Code 0 stands for the lowest level, not for zero, so a zero row can only read back as zero
    // through a scale of 0. The 8-bit rows above use a scale of 1 with zero values instead.
    EXPECT_EQ(coded.key_scales[0], 0.0f);
    for (int e = 0; e < 16; ++e) EXPECT_EQ(detail::code_at(coded.key_codes.data(), 3, e), 0);

    // A row whose rotation is known: e0 rotates to all 1/4, a unit vector of
    // equal values, norm 1.
    std::vector<float> e0(16, 0.0f);
    e0[0] = 1.0f;
    auto v = e0;
    cache_store(ctx, coded.view, 0, 0, e0.data(), v.data());
    EXPECT_NEAR(coded.key_scales[0], 1.0f, 1e-6f);
    // The code is the number of thresholds below the value. The highest one is (0.1180 + 0.1900) *
    // 0.7071, about 0.218, so 0.25 passes all seven and gets code 7.
    int want = 0;
    while (want < 7 && codebook->thresholds[want] < 0.25f) ++want;
    for (int e = 0; e < 16; ++e) EXPECT_EQ(detail::code_at(coded.key_codes.data(), 3, e), want);
  }
}

}  // namespace
}  // namespace quenta
