// The routed Kronecker feed-forward block of one position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "engine/compute/blocks_feed_forward.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

// A binary16 value near f (normal range; tiny values become 0), so that the
// float and half forms of a vector hold the same values.
std::uint16_t to_half(float f) { return std::fabs(f) < 1e-4f ? std::uint16_t{0} : test::float_to_half(f); }
float round_to_half(float f) { return half_to_float(to_half(f)); }

struct OwnedFeedForward {
  std::int32_t d, size, a, b;
  std::vector<float> in_scale, up_scale, up_bias, mid_scale, out_scale;
  std::vector<float> k1l, k1r, k2l, k2r, k3l, k3r, router, experts;
  std::vector<std::int32_t> perm_up, perm_mid;
  std::vector<std::uint16_t> router_half, experts_half;
  FeedForwardRecord record;

  OwnedFeedForward(std::int32_t width, std::int32_t a_, std::int32_t b_, std::uint32_t seed, bool zero_router = false)
      : d(width), size(a_ * b_), a(a_), b(b_) {
    std::mt19937 rng(seed);
    const auto vec = [&](std::size_t n, float centre, float spread) {
      std::normal_distribution<float> dist(centre, spread);
      std::vector<float> v(n);
      for (float& x : v) x = round_to_half(dist(rng));
      return v;
    };
    const auto s = static_cast<std::size_t>(size);
    in_scale = vec(s, 1.0f, 0.2f);
    up_scale = vec(s, 1.0f, 0.2f);
    up_bias = vec(s, 0.0f, 0.1f);
    mid_scale = vec(s, 1.0f, 0.2f);
    out_scale = vec(s, 1.0f, 0.2f);
    const float left = 1.0f / std::sqrt(static_cast<float>(a));
    const float right = 1.0f / std::sqrt(static_cast<float>(b));
    k1l = vec(static_cast<std::size_t>(a * a), 0.0f, left);
    k1r = vec(static_cast<std::size_t>(b * b), 0.0f, right);
    k2l = vec(static_cast<std::size_t>(a * a), 0.0f, left);
    k2r = vec(static_cast<std::size_t>(b * b), 0.0f, right);
    k3l = vec(static_cast<std::size_t>(a * a), 0.0f, left);
    k3r = vec(static_cast<std::size_t>(b * b), 0.0f, right);
    router = zero_router ? std::vector<float>(static_cast<std::size_t>(d) * 8, 0.0f)
                         : vec(static_cast<std::size_t>(d) * 8, 0.0f, 0.3f);
    experts = vec(8 * s, 0.0f, 0.5f);
    perm_up.resize(s);
    perm_mid.resize(s);
    std::iota(perm_up.begin(), perm_up.end(), 0);
    std::iota(perm_mid.begin(), perm_mid.end(), 0);
    std::shuffle(perm_up.begin(), perm_up.end(), rng);
    std::shuffle(perm_mid.begin(), perm_mid.end(), rng);
    const auto halves = [](const std::vector<float>& v) {
      std::vector<std::uint16_t> h(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) h[i] = to_half(v[i]);
      return h;
    };
    router_half = halves(router);
    experts_half = halves(experts);
    record = FeedForwardRecord{
        .width = d, .size = size, .a = a, .b = b,
        .in_scale = in_scale.data(), .up_scale = up_scale.data(), .up_bias = up_bias.data(),
        .mid_scale = mid_scale.data(), .out_scale = out_scale.data(),
        .k1_left = k1l.data(), .k1_right = k1r.data(), .k2_left = k2l.data(), .k2_right = k2r.data(),
        .k3_left = k3l.data(), .k3_right = k3r.data(), .router = router.data(), .experts = experts.data(),
        .perm_up = perm_up.data(), .perm_mid = perm_mid.data(),
        .router_half = router_half.data(), .experts_half = experts_half.data()};
  }
};

// out = (V^T X) W for X viewed as a x b, in double.
std::vector<double> kron(const std::vector<double>& x, const std::vector<float>& v, const std::vector<float>& w,
                         std::int32_t a, std::int32_t b) {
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

std::vector<double> reference(const OwnedFeedForward& f, const std::vector<float>& x) {
  const auto s = static_cast<std::size_t>(f.size);
  double logits[8] = {};
  for (std::int32_t j = 0; j < f.d; ++j)
    for (int k = 0; k < 8; ++k) logits[k] += double(x[static_cast<std::size_t>(j)]) * f.router[static_cast<std::size_t>(j * 8 + k)];
  const double largest = *std::max_element(logits, logits + 8);
  double p[8], total = 0.0;
  for (int k = 0; k < 8; ++k) total += (p[k] = std::exp(logits[k] - largest));
  std::vector<double> y(s, 0.0);
  for (std::int32_t j = 0; j < f.d; ++j) y[static_cast<std::size_t>(j)] = double(x[static_cast<std::size_t>(j)]) * f.in_scale[static_cast<std::size_t>(j)];
  const std::vector<double> t = kron(y, f.k1l, f.k1r, f.a, f.b);
  std::vector<double> act(s);
  for (std::size_t ch = 0; ch < s; ++ch) {
    double mix = 1.0;
    for (int k = 0; k < 8; ++k) mix += p[k] / total * f.experts[k * s + ch];
    const double pre = mix * f.up_scale[ch] * t[static_cast<std::size_t>(f.perm_up[ch])] + f.up_bias[ch];
    act[ch] = pre / (1.0 + std::exp(-pre));
  }
  const std::vector<double> u = kron(act, f.k2l, f.k2r, f.a, f.b);
  std::vector<double> mid(s);
  for (std::size_t ch = 0; ch < s; ++ch) mid[ch] = u[static_cast<std::size_t>(f.perm_mid[ch])] * f.mid_scale[ch];
  const std::vector<double> v = kron(mid, f.k3l, f.k3r, f.a, f.b);
  std::vector<double> out(static_cast<std::size_t>(f.d));
  for (std::int32_t j = 0; j < f.d; ++j) out[static_cast<std::size_t>(j)] = v[static_cast<std::size_t>(j)] * f.out_scale[static_cast<std::size_t>(j)];
  return out;
}

TEST(FeedForward, ZeroRouterMixesExpertsEvenly) {
  OwnedFeedForward f(48, 8, 8, 21, true);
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

TEST(FeedForward, RoutingPathsAgree) {
  OwnedFeedForward f(67, 8, 16, 5);  // odd width: the half path's tail channel
  const std::vector<float> x = test::random_floats(67, 3);
  std::vector<float> expected(128);
  detail::route_channels_portable(f.record, x.data(), expected.data());
  for (const test::Level& level : test::runnable_levels()) {
    std::vector<float> mix(128);
    route_channels(f.record, x.data(), mix.data(), level.features);
    for (std::size_t ch = 0; ch < 128; ++ch) ASSERT_NEAR(mix[ch], expected[ch], 1e-5) << level.name;
  }
}

TEST(FeedForward, MatchesDoublePrecisionReference) {
  struct Shape {
    std::int32_t d, a, b;
  };
  // d < S needs the zero extension; d = S needs none; 32 x 32 is the
  // production split of S = 1024.
  for (const Shape shape : {Shape{40, 8, 8}, Shape{64, 8, 8}, Shape{128, 8, 16}, Shape{512, 32, 32}}) {
    OwnedFeedForward f(shape.d, shape.a, shape.b, static_cast<std::uint32_t>(shape.d));
    const std::vector<float> x = test::random_floats(static_cast<std::size_t>(shape.d), 9);
    const std::vector<double> expected = reference(f, x);
    double largest = 0.0;
    for (double v : expected) largest = std::max(largest, std::fabs(v));
    for (const test::Level& level : test::runnable_levels()) {
      std::vector<float> out(static_cast<std::size_t>(shape.d), -1.0f);
      feed_forward(f.record, x.data(), out.data(), level.features);
      for (std::size_t j = 0; j < out.size(); ++j)
        ASSERT_NEAR(out[j], expected[j], 1e-4 * largest) << level.name << " d=" << shape.d << " j=" << j;
    }
  }
}

}  // namespace
}  // namespace quenta
