// The routed Kronecker feed-forward block of one position.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "engine/compute/blocks/feed_forward.hpp"
#include "tests/blocks/feed_forward_fixture.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

// out = (V^T X) W for X viewed as a x b, in double.
std::vector<double> kron(const std::vector<double>& x, const std::vector<float>& v, const std::vector<float>& w,
                         std::int32_t a, std::int32_t b) {
  // Two passes replace the full fourfold sum. For 8 x 16 they take 1024 + 2048 products instead of
  // 16384. v is indexed with the summed row first, which is what makes it V^T.
  std::vector<double> t(static_cast<std::size_t>(a * b), 0.0), out(static_cast<std::size_t>(a * b), 0.0);
  for (std::int32_t j = 0; j < a; ++j)
    for (std::int32_t k = 0; k < b; ++k)
      for (std::int32_t i = 0; i < a; ++i)
        t[static_cast<std::size_t>(j * b + k)] += double(v[static_cast<std::size_t>(i * a + j)]) * x[static_cast<std::size_t>(i * b + k)];
  for (std::int32_t j = 0; j < a; ++j)
    for (std::int32_t l = 0; l < b; ++l)
      for (std::int32_t k = 0; k < b; ++k)
        out[static_cast<std::size_t>(j * b + l)] += t[static_cast<std::size_t>(j * b + k)] * double(w[static_cast<std::size_t>(k * b + l)]);
  return out;
}

// A bfloat16 is the upper half of a binary32, so shifting it back up by 16 bits restores a float:
// 0x3F80 becomes 0x3F800000, which is 1.
double bf16(float f) { return std::bit_cast<float>(static_cast<std::uint32_t>(to_bf16(f)) << 16); }

// The block in double precision; with_bf16 rounds the router's input and
// weights to bfloat16 as the BF16 path does.
std::vector<double> reference(const testing::OwnedFeedForward& f, const std::vector<float>& x, bool with_bf16 = false) {
  const auto s = static_cast<std::size_t>(f.size);
  double logits[8] = {};
  for (std::int32_t j = 0; j < f.d; ++j) {
    for (int k = 0; k < 8; ++k) {
      const float xj = x[static_cast<std::size_t>(j)];
      const float w = f.router[static_cast<std::size_t>(j * 8 + k)];
      logits[k] += with_bf16 ? bf16(xj) * bf16(w) : double(xj) * w;
    }
  }
  // Subtracting the largest logit leaves the softmax ratios unchanged. It makes every exponent at
  // most 0 and the total at least 1, so nothing overflows and the division below is well defined.
  const double largest = *std::max_element(logits, logits + 8);
  double p[8], total = 0.0;
  for (int k = 0; k < 8; ++k) total += (p[k] = std::exp(logits[k] - largest));
  // Only the first d entries are filled, and the rest stay 0 as the zero extension. With d = 40
  // and size 64, 24 channels enter empty. d must not exceed size.
  std::vector<double> y(s, 0.0);
  for (std::int32_t j = 0; j < f.d; ++j) y[static_cast<std::size_t>(j)] = double(x[static_cast<std::size_t>(j)]) * f.in_scale[static_cast<std::size_t>(j)];
  const std::vector<double> t = kron(y, f.k1l, f.k1r, f.a, f.b);
  std::vector<double> act(s);
  for (std::size_t ch = 0; ch < s; ++ch) {
    // The mix starts at 1, so the experts adjust the channel scale around the identity instead of
    // replacing it.
    double mix = 1.0;
    for (int k = 0; k < 8; ++k) mix += p[k] / total * f.experts[k * s + ch];
    // Permutations gather: output channel ch reads t at perm_up[ch]. The scale, bias and mix are
    // indexed by ch, after the permutation, so swapping these steps would pair them with the wrong
    // channels.
    const double pre = mix * f.up_scale[ch] * t[static_cast<std::size_t>(f.perm_up[ch])] + f.up_bias[ch];
    // This is x times sigmoid(x): 0 stays 0, and 1 becomes about 0.731.
    act[ch] = pre / (1.0 + std::exp(-pre));
  }
  const std::vector<double> u = kron(act, f.k2l, f.k2r, f.a, f.b);
  std::vector<double> mid(s);
  for (std::size_t ch = 0; ch < s; ++ch) mid[ch] = u[static_cast<std::size_t>(f.perm_mid[ch])] * f.mid_scale[ch];
  const std::vector<double> v = kron(mid, f.k3l, f.k3r, f.a, f.b);
  std::vector<double> out(static_cast<std::size_t>(f.d));
  // The last product has size entries, but only the first d are scaled and returned.
  for (std::int32_t j = 0; j < f.d; ++j) out[static_cast<std::size_t>(j)] = v[static_cast<std::size_t>(j)] * f.out_scale[static_cast<std::size_t>(j)];
  return out;
}

// With all router weights 0 the logits are equal whatever x holds, so each expert gets 1/8 and the
// mix is 1 plus the plain mean. Rounding to bfloat16 keeps zeros, so one expectation fits every
// level.
TEST(FeedForward, ZeroRouterMixesExpertsEvenly) {
  testing::OwnedFeedForward f(48, 8, 8, 21, true);
  const std::vector<float> x = test::random_floats(48, 2);
  for (const test::Level& level : test::runnable_levels()) {
    std::vector<float> mix(64);
    route_channels(f.record, x.data(), mix.data(), level.features);
    for (std::size_t ch = 0; ch < 64; ++ch) {
      double mean = 0.0;
      for (std::size_t k = 0; k < 8; ++k) mean += f.experts[k * 64 + ch] / 8.0;
      ASSERT_NEAR(mix[ch], 1.0 + mean, 1e-6) << level.name;
    }
  }
}

// Calls the router paths directly, so that a disagreement shows up in the logits before the
// softmax and the expert mix can hide it.
TEST(FeedForward, RoutingPathsAgree) {
  for (std::int32_t width : {64, 67}) {  // 67: channels left over by the pair and quad steps
    testing::OwnedFeedForward f(width, 8, 16, 5);
    const std::vector<float> x = test::random_floats(static_cast<std::size_t>(width), 3);
    std::vector<float> exact(128), rounded(128);
    detail::router_logits_portable(f.record, x.data(), exact.data());
    // What the BF16 path computes: the same sums over bfloat16-rounded values.
    for (int k = 0; k < 8; ++k) {
      // Products of bfloat16-rounded values are summed in double and narrowed once at the end, so
      // the input rounding is the main difference from exact.
      double sum = 0.0;
      for (std::int32_t j = 0; j < width; ++j) sum += bf16(x[static_cast<std::size_t>(j)]) * bf16(f.router[static_cast<std::size_t>(j * 8 + k)]);
      rounded[static_cast<std::size_t>(k)] = static_cast<float>(sum);
    }
    float apart = 0.0f;  // the rounding is visible at this tolerance
    for (std::size_t k = 0; k < 8; ++k) apart = std::max(apart, std::fabs(rounded[k] - exact[k]));
    // The gap must exceed ten times the 1e-5 allowed below. Otherwise a path that rounds, or fails
    // to round, could pass against the wrong expectation.
    EXPECT_GT(apart, 1e-4f);
    for (const test::Level& level : test::runnable_levels()) {
      float logits[8];
      // BF16 is tested first, so a level with both features runs that path. The choice of expected
      // below uses the same flag and must stay in step. Levels with neither feature have no vector
      // router to check here.
      if (level.features.has_bf16) {
        detail::router_logits_bf16(f.record, x.data(), logits);
      } else if (level.features.has_avx512) {
        detail::router_logits_half(f.record, x.data(), logits);
      } else {
        continue;
      }
      const std::vector<float>& expected = level.features.has_bf16 ? rounded : exact;
      for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(logits[k], expected[k], 1e-5) << level.name << " d=" << width;
    }
  }
}

// The AVX2 routing and hidden-layer steps keep the portable order of every
// sum, so their results are the portable ones bit for bit.
TEST(FeedForward, Avx2StepsArePortableBitForBit) {
  if (!orrin::platform::detect_cpu_features().has_avx2) GTEST_SKIP() << "no AVX2";
  struct Shape {
    std::int32_t d, a, b;
  };
  // S = 44 and S = 4 leave channels after the last 8-wide step.
  for (const Shape shape : {Shape{67, 8, 16}, Shape{40, 4, 11}, Shape{3, 2, 2}}) {
    testing::OwnedFeedForward f(shape.d, shape.a, shape.b, static_cast<std::uint32_t>(shape.d + 100));
    const auto s = static_cast<std::size_t>(f.size);
    const std::vector<float> x = test::random_floats(static_cast<std::size_t>(shape.d), 4);
    const std::vector<float> t = test::random_floats(s, 5);
    float portable[8], avx2[8];
    detail::router_logits_portable(f.record, x.data(), portable);
    detail::router_logits_avx2(f.record, x.data(), avx2);
    for (int k = 0; k < 8; ++k) ASSERT_EQ(std::bit_cast<std::uint32_t>(avx2[k]), std::bit_cast<std::uint32_t>(portable[k]));
    const float p[8] = {0.3f, 0.01f, 0.2f, 0.07f, 0.1f, 0.12f, 0.15f, 0.05f};
    std::vector<float> expected(s), got(s);
    const auto same = [&](const char* step) {
      for (std::size_t ch = 0; ch < s; ++ch)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[ch]), std::bit_cast<std::uint32_t>(expected[ch]))
            << step << " S=" << s << " ch=" << ch;
    };
    detail::mix_experts_portable(f.record, p, expected.data());
    detail::mix_experts_avx2(f.record, p, got.data());
    same("mix");
    const std::vector<float> mix = expected;
    detail::hidden_input_portable(f.record, mix.data(), t.data(), expected.data());
    detail::hidden_input_avx2(f.record, mix.data(), t.data(), got.data());
    same("input");
    detail::hidden_middle_portable(f.record, t.data(), expected.data());
    detail::hidden_middle_avx2(f.record, t.data(), got.data());
    same("middle");
  }
}

TEST(FeedForward, MatchesDoublePrecisionReference) {
  struct Shape {
    std::int32_t d, a, b;
  };
  // d < S needs the zero extension; d = S needs none; 32 x 32 is the
  // production split of S = 1024.
  for (const Shape shape : {Shape{40, 8, 8}, Shape{64, 8, 8}, Shape{128, 8, 16}, Shape{512, 32, 32}}) {
    testing::OwnedFeedForward f(shape.d, shape.a, shape.b, static_cast<std::uint32_t>(shape.d));
    const std::vector<float> x = test::random_floats(static_cast<std::size_t>(shape.d), 9);
    for (const test::Level& level : test::runnable_levels()) {
      // Recomputed for each level, because has_bf16 changes the router rounding and through it the
      // whole output.
      const std::vector<double> expected = reference(f, x, level.features.has_bf16);
      // The tolerance scales with the largest output, since magnitudes vary between the shapes.
      double largest = 0.0;
      for (double v : expected) largest = std::max(largest, std::fabs(v));
      // Pre-filling with -1 exposes elements that are never written. The vector has d entries, not
      // size, so the block may write only that many.
      std::vector<float> out(static_cast<std::size_t>(shape.d), -1.0f);
      feed_forward(f.record, x.data(), out.data(), level.features);
      for (std::size_t j = 0; j < out.size(); ++j)
        ASSERT_NEAR(out[j], expected[j], 1e-4 * largest) << level.name << " d=" << shape.d << " j=" << j;
    }
  }
}

}  // namespace
}  // namespace quenta
