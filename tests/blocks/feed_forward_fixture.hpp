#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "engine/compute/blocks/feed_forward.hpp"
#include "engine/compute/blocks/records.hpp"
#include "engine/compute/kernels/half.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta::testing {

// A binary16 value near f (normal range; tiny values become 0), so that the
// float and half forms of a vector hold the same values.
inline std::uint16_t to_half(float f) { return std::fabs(f) < 1e-4f ? std::uint16_t{0} : test::float_to_half(f); }
// The round trip through binary16 gives the float that the half form can hold; magnitudes under
// 1e-4 come back as 0.
inline float round_to_half(float f) { return half_to_float(to_half(f)); }

// A feed-forward record of width d and size a x b with its own storage:
// random vectors held exactly in binary16, random permutations.
struct OwnedFeedForward {
  // size is always a * b, and d is the model width that the block reads and writes.
  std::int32_t d, size, a, b;
  std::vector<float> in_scale, up_scale, up_bias, mid_scale, out_scale;
  std::vector<float> k1l, k1r, k2l, k2r, k3l, k3r, router, experts;
  std::vector<std::int32_t> perm_up, perm_mid;
  std::vector<std::uint16_t> router_half, experts_half, router_bf16;
  // Holds raw pointers into the vectors above, so none of them may be resized after construction.
  // A copied owner would carry a record that still points at the original's storage.
  FeedForwardRecord record;

  // One generator serves every draw in order, so adding or moving a draw changes everything after
  // it. A zero router takes no draws, which means the experts and permutations differ from those
  // of a random router with the same seed.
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
    // Each output of a Kronecker factor sums a (or b) products. A spread of 1 / sqrt(a) keeps the
    // variance of that sum near that of its inputs; for a = 8 it is about 0.354.
    const float left = 1.0f / std::sqrt(static_cast<float>(a));
    const float right = 1.0f / std::sqrt(static_cast<float>(b));
    k1l = vec(static_cast<std::size_t>(a * a), 0.0f, left);
    k1r = vec(static_cast<std::size_t>(b * b), 0.0f, right);
    k2l = vec(static_cast<std::size_t>(a * a), 0.0f, left);
    k2r = vec(static_cast<std::size_t>(b * b), 0.0f, right);
    k3l = vec(static_cast<std::size_t>(a * a), 0.0f, left);
    k3r = vec(static_cast<std::size_t>(b * b), 0.0f, right);
    // Eight weights per input channel, stored as j * 8 + k. The experts below are laid out the
    // other way, one row of size channels per expert.
    router = zero_router ? std::vector<float>(static_cast<std::size_t>(d) * 8, 0.0f)
                         : vec(static_cast<std::size_t>(d) * 8, 0.0f, 0.3f);
    experts = vec(8 * s, 0.0f, 0.5f);
    perm_up.resize(s);
    perm_mid.resize(s);
    // Shuffling 0 .. size - 1 yields a true permutation, so every channel is read exactly once and
    // no index leaves the range.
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
    router_bf16 = bf16_router_form(router.data(), d);
    experts_half = halves(experts);
    // Must come after all the vectors have their final size, since assigning or resizing one could
    // move its data.
    record = FeedForwardRecord{
        .width = d, .size = size, .a = a, .b = b,
        .in_scale = in_scale.data(), .up_scale = up_scale.data(), .up_bias = up_bias.data(),
        .mid_scale = mid_scale.data(), .out_scale = out_scale.data(),
        .k1_left = k1l.data(), .k1_right = k1r.data(), .k2_left = k2l.data(), .k2_right = k2r.data(),
        .k3_left = k3l.data(), .k3_right = k3r.data(), .router = router.data(), .experts = experts.data(),
        .perm_up = perm_up.data(), .perm_mid = perm_mid.data(),
        .router_half = router_half.data(), .experts_half = experts_half.data(),
        .router_bf16 = router_bf16.data()};
  }
};

}  // namespace quenta::testing
