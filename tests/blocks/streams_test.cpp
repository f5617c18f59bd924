// Multi-stream residual: read and write of one position, Sinkhorn mixing and
// the 8-bit stream projections.
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "engine/compute/blocks/streams.hpp"
#include "engine/compute/kernels/half.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

// Zero becomes all-zero bits here and does not pass through float_to_half.
std::uint16_t half(float f) { return f == 0.0f ? std::uint16_t{0} : test::float_to_half(f); }

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// A stream-mixing record with its own storage.
struct OwnedStreams {
  // There are m streams of width d, stored one after another, so a full position has m * d values.
  std::int32_t m, d;
  std::uint16_t alpha[3];
  std::vector<std::uint16_t> bias_pre, bias_post, bias_res;
  std::vector<std::int8_t> pre, post, res;
  std::vector<float> scale_pre, scale_post, scale_res;
  // Holds pointers into the vectors and the alpha array of this same object, so it is good only
  // while the object stays in place.
  StreamMixRecord record;

  // With zero set, the projections and biases vanish but the scales and alphas keep their values,
  // which leaves only the fixed offsets to act. Otherwise the seed makes the contents repeatable.
  OwnedStreams(std::int32_t streams, std::int32_t width, bool zero, std::uint32_t seed) : m(streams), d(width) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(-127, 127);
    // Multiples of 1/8 between -1 and 1 are exact in half precision, so the biases carry no
    // conversion error into the comparison.
    std::uniform_int_distribution<int> eighths(-8, 8);
    const auto n = static_cast<std::size_t>(m * d);
    // Each row spans all streams laid end to end and has one scale. A weight is at most 127 x
    // 0.002 = 0.254 in size.
    const auto fill_rows = [&](std::vector<std::int8_t>& rows, std::vector<float>& scales, std::size_t count) {
      rows.assign(count * n, 0);
      scales.assign(count, 0.002f);
      if (!zero)
        for (auto& v : rows) v = static_cast<std::int8_t>(byte(rng));
    };
    fill_rows(pre, scale_pre, static_cast<std::size_t>(m));
    fill_rows(post, scale_post, static_cast<std::size_t>(m));
    // The mixing projection needs a row for each pair of streams, so m * m rows instead of m.
    fill_rows(res, scale_res, static_cast<std::size_t>(m * m));
    const auto fill_halves = [&](std::vector<std::uint16_t>& v, std::size_t count) {
      v.assign(count, 0);
      if (!zero)
        for (auto& h : v) h = half(static_cast<float>(eighths(rng)) / 8.0f);
    };
    fill_halves(bias_pre, static_cast<std::size_t>(m));
    fill_halves(bias_post, static_cast<std::size_t>(m));
    fill_halves(bias_res, static_cast<std::size_t>(m * m));
    // Three different factors, so that using the one for reading, writing or mixing in the wrong
    // place changes the result.
    alpha[0] = half(0.75f);
    alpha[1] = half(1.25f);
    alpha[2] = half(0.5f);
    record = StreamMixRecord{m,           d,           &alpha[0],   &alpha[1],        &alpha[2],
                             bias_pre.data(), bias_post.data(), bias_res.data(), pre.data(),  post.data(),
                             res.data(),  scale_pre.data(), scale_post.data(), scale_res.data()};
  }
};

// Straightforward double-precision read and write of one position, from the
// same 8-bit code the engine kept.
struct Reference {
  std::vector<double> h;
  std::vector<double> streams;
};

// Must run after streams_read, which fills the code. Starting from that code leaves the rounding
// to 8 bits out of the comparison, so only the arithmetic after it is measured.
Reference reference(const OwnedStreams& s, const std::vector<float>& x, std::int32_t own, const StreamCode& code,
                    const std::vector<float>& delta) {
  const std::int32_t m = s.m, d = s.d, n = m * d;
  const auto logit = [&](const std::vector<std::int8_t>& rows, const std::vector<float>& scales, std::int32_t r) {
    double dot = 0.0;
    for (std::int32_t e = 0; e < n; ++e) dot += double(rows[static_cast<std::size_t>(r * n + e)]) * code.values[e];
    return dot * code.scale * scales[static_cast<std::size_t>(r)];
  };
  Reference out;
  out.h.assign(static_cast<std::size_t>(d), 0.0);
  for (std::int32_t i = 0; i < m; ++i) {
    // The offset of 4 gives the stream at own a weight near 0.982 and the others 0.018 before the
    // projection and bias shift them. The weights are independent and need not sum to 1: four
    // streams give 1.036.
    const double w = sigmoid(logit(s.pre, s.scale_pre, i) * half_to_float(s.alpha[0]) + (i == own ? 4.0 : -4.0) +
                             half_to_float(s.bias_pre[static_cast<std::size_t>(i)]));
    for (std::int32_t e = 0; e < d; ++e) out.h[static_cast<std::size_t>(e)] += w * x[static_cast<std::size_t>(i * d + e)];
  }
  std::vector<double> p(static_cast<std::size_t>(m * m));
  for (std::int32_t k = 0; k < m * m; ++k)
    p[static_cast<std::size_t>(k)] = half_to_float(s.bias_res[static_cast<std::size_t>(k)]) +
                                     logit(s.res, s.scale_res, k) * half_to_float(s.alpha[2]);
  // Sinkhorn in double, exponential domain.
  for (std::int32_t i = 0; i < m; ++i) {
    // Subtracting the largest entry of a row keeps the exponential at or below 1, so it cannot
    // overflow. The factor this takes out of the row disappears in the first row normalisation.
    double largest = -1e300;
    for (std::int32_t j = 0; j < m; ++j) largest = std::max(largest, p[static_cast<std::size_t>(i * m + j)]);
    for (std::int32_t j = 0; j < m; ++j) p[static_cast<std::size_t>(i * m + j)] = std::exp(p[static_cast<std::size_t>(i * m + j)] - largest);
  }
  // Each round scales the rows and then the columns. As the columns come last they sum to 1 up to
  // rounding, while the rows only approach it.
  for (int it = 0; it < 20; ++it) {
    for (std::int32_t i = 0; i < m; ++i) {
      double sum = 0.0;
      for (std::int32_t j = 0; j < m; ++j) sum += p[static_cast<std::size_t>(i * m + j)];
      for (std::int32_t j = 0; j < m; ++j) p[static_cast<std::size_t>(i * m + j)] /= sum;
    }
    for (std::int32_t j = 0; j < m; ++j) {
      double sum = 0.0;
      for (std::int32_t i = 0; i < m; ++i) sum += p[static_cast<std::size_t>(i * m + j)];
      for (std::int32_t i = 0; i < m; ++i) p[static_cast<std::size_t>(i * m + j)] /= sum;
    }
  }
  out.streams.assign(static_cast<std::size_t>(n), 0.0);
  for (std::int32_t i = 0; i < m; ++i) {
    // Doubling the sigmoid puts the neutral gain at 1 for the stream at own, where the offset is
    // 0; for the others it is 2 x 0.018 = 0.036.
    const double g = 2.0 * sigmoid(logit(s.post, s.scale_post, i) * half_to_float(s.alpha[1]) + (i == own ? 0.0 : -4.0) +
                                   half_to_float(s.bias_post[static_cast<std::size_t>(i)]));
    for (std::int32_t e = 0; e < d; ++e) {
      double v = g * delta[static_cast<std::size_t>(e)];
      // Row i is the stream written and column j the stream read. The sums use the old streams in
      // x, so results go to separate storage and no stream sees another's update.
      for (std::int32_t j = 0; j < m; ++j) v += p[static_cast<std::size_t>(i * m + j)] * x[static_cast<std::size_t>(j * d + e)];
      out.streams[static_cast<std::size_t>(i * d + e)] = v;
    }
  }
  return out;
}

TEST(Sinkhorn, ColumnsSumToOne) {
  std::mt19937 rng(11);
  std::normal_distribution<float> logits(0.0f, 2.0f);
  for (std::int32_t m = 1; m <= 8; ++m) {
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<float> p(static_cast<std::size_t>(m * m));
      for (float& v : p) v = logits(rng);
      // Both forms work in place, so the second needs its own copy of the same logits.
      std::vector<float> log_form = p;
      sinkhorn(p.data(), m, 20);
      sinkhorn_log(log_form.data(), m, 20);
      for (std::int32_t j = 0; j < m; ++j) {
        double column = 0.0;
        double row = 0.0;
        for (std::int32_t i = 0; i < m; ++i) {
          column += p[static_cast<std::size_t>(i * m + j)];
          // Swapping the indices lets one loop sum column j and row j together.
          row += p[static_cast<std::size_t>(j * m + i)];
          EXPECT_NEAR(p[static_cast<std::size_t>(i * m + j)], log_form[static_cast<std::size_t>(i * m + j)], 2e-5);
        }
        // The column bound is far tighter than the row bound because columns are normalised last;
        // 20 rounds leave the rows a small remainder.
        EXPECT_NEAR(column, 1.0, 1e-6) << "m=" << m;
        EXPECT_NEAR(row, 1.0, 1e-2) << "m=" << m;
      }
    }
  }
  float one = 3.5f;
  sinkhorn(&one, 1, 20);
  // A single entry is divided by itself, so any logit gives exactly 1.
  EXPECT_EQ(one, 1.0f);
}

// The four-stream divisions on AVX2 give the portable doubles bit for bit,
// also on matrices far from doubly stochastic.
TEST(Sinkhorn, FourStreamStepsAreThePortableOnesBitForBit) {
  if (!orrin::platform::detect_cpu_features().has_avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(12);
  std::lognormal_distribution<double> entry(0.0, 3.0);
  for (const std::int32_t iterations : {0, 1, 20}) {
    for (int trial = 0; trial < 50; ++trial) {
      double portable[16], avx2[16];
      for (int k = 0; k < 16; ++k) portable[k] = avx2[k] = entry(rng);
      detail::sinkhorn_four_steps_portable(portable, iterations);
      detail::sinkhorn_four_steps_avx2(avx2, iterations);
      for (int k = 0; k < 16; ++k)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(avx2[k]), std::bit_cast<std::uint64_t>(portable[k]))
            << "iterations=" << iterations << " k=" << k;
    }
  }
}

TEST(StreamProjection, EveryPathIsExact) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(-127, 127);
  // 17 leaves a remainder after any power-of-two vector width above 1. At 4096 the largest
  // possible sum is 4096 x 127 x 127, about 66 million, which fits in 32 bits.
  for (std::int32_t n : {17, 64, 96, 512, 4096}) {
    // Counts such as 3, 7 and 20 exercise rows left over after groups of 4, 8 or 16.
    for (std::int32_t count : {1, 3, 4, 7, 16, 20, 64}) {
      std::vector<std::int8_t> rows(static_cast<std::size_t>(count * n));
      std::vector<std::int8_t> z(static_cast<std::size_t>(n));
      for (auto& v : rows) v = static_cast<std::int8_t>(byte(rng));
      for (auto& v : z) v = static_cast<std::int8_t>(byte(rng));
      // The caller supplies the sum of z, and it must match the vector passed with it. The
      // portable form does without it.
      const std::int32_t z_sum = std::accumulate(z.begin(), z.end(), 0);
      std::vector<std::int32_t> expected(static_cast<std::size_t>(count));
      detail::stream_projection_portable(rows.data(), count, n, z.data(), expected.data());
      for (const test::Level& level : test::runnable_levels()) {
        std::vector<std::int32_t> got(static_cast<std::size_t>(count), -1);
        stream_projection(rows.data(), count, n, z.data(), z_sum, got.data(), level.features);
        // These are integer sums, so each instruction level has to give the same numbers with no
        // tolerance.
        EXPECT_EQ(got, expected) << level.name << " n=" << n << " rows=" << count;
      }
    }
  }
}

TEST(Streams, ZeroProjectionsGiveTheFixedWeights) {
  for (std::int32_t m : {2, 4, 5}) {
    const std::int32_t d = 64;
    OwnedStreams s(m, d, true, 1);
    std::vector<float> x(static_cast<std::size_t>(m * d));
    for (std::int32_t i = 0; i < m; ++i)
      for (std::int32_t e = 0; e < d; ++e) x[static_cast<std::size_t>(i * d + e)] = static_cast<float>(i + 1) + 0.01f * e;
    // Not stream 0, so a mix-up between the chosen stream and the first one would show.
    const std::int32_t own = 1;
    std::vector<std::int8_t> z(static_cast<std::size_t>(m * d));
    // The code borrows z as storage. streams_read fills it and streams_write uses it again, so the
    // read has to come first and z must outlive both.
    StreamCode code{z.data()};
    std::vector<float> h(static_cast<std::size_t>(d));
    streams_read(s.record, x.data(), own, h.data(), code);
    const double strong = sigmoid(4.0);  // 0.982
    const double weak = sigmoid(-4.0);   // 0.018
    EXPECT_NEAR(strong, 0.982, 5e-4);
    for (std::int32_t e = 0; e < d; ++e) {
      double expected = 0.0;
      for (std::int32_t i = 0; i < m; ++i) expected += (i == own ? strong : weak) * x[static_cast<std::size_t>(i * d + e)];
      ASSERT_NEAR(h[static_cast<std::size_t>(e)], expected, 1e-5);
    }

    std::vector<float> before(static_cast<std::size_t>(d), 0.25f);
    std::vector<float> after(static_cast<std::size_t>(d), 1.25f);  // delta = 1
    // streams_write updates in place, so it works on a copy and x stays available for the expected
    // values.
    std::vector<float> streams = x;
    streams_write(s.record, code, own, after.data(), before.data(), streams.data());
    for (std::int32_t i = 0; i < m; ++i) {
      // With zero projections the mixing matrix is 1/m everywhere, so each stream becomes the mean
      // plus its gain. For m = 2 and e = 0 the mean of 1 and 2 is 1.5, giving 2.5 for the stream
      // at own and 1.536 for the other.
      const double gain = i == own ? 1.0 : 2.0 * weak;  // 1 and 0.036
      for (std::int32_t e = 0; e < d; ++e) {
        double mean = 0.0;
        for (std::int32_t j = 0; j < m; ++j) mean += x[static_cast<std::size_t>(j * d + e)];
        ASSERT_NEAR(streams[static_cast<std::size_t>(i * d + e)], gain + mean / m, 1e-5) << "m=" << m;
      }
    }
  }
}

TEST(Streams, SingleStream) {
  const std::int32_t d = 128;
  OwnedStreams s(1, d, false, 9);
  const std::vector<float> x = test::random_floats(static_cast<std::size_t>(d), 4);
  std::vector<std::int8_t> z(static_cast<std::size_t>(d));
  StreamCode code{z.data()};
  std::vector<float> h(static_cast<std::size_t>(d));
  streams_read(s.record, x.data(), 0, h.data(), code);
  // The weight is one number for the whole stream, so it can be read off the first element and
  // then checked on the rest.
  const double w = h[0] / x[0];
  EXPECT_GT(w, 0.0);
  EXPECT_LT(w, 1.0);
  for (std::int32_t e = 0; e < d; ++e) EXPECT_NEAR(h[static_cast<std::size_t>(e)], w * x[static_cast<std::size_t>(e)], 1e-5);

  const std::vector<float> after = test::random_floats(static_cast<std::size_t>(d), 5);
  const std::vector<float> before = test::random_floats(static_cast<std::size_t>(d), 6);
  std::vector<float> streams = x;
  streams_write(s.record, code, 0, after.data(), before.data(), streams.data());
  // The mixing matrix is [1]: X' = g * delta + X.
  const double g = (streams[0] - x[0]) / (after[0] - before[0]);
  // The gain was solved from element 0, so the remaining elements are the real test that one gain
  // applies to all.
  for (std::int32_t e = 0; e < d; ++e) {
    const double delta = after[static_cast<std::size_t>(e)] - before[static_cast<std::size_t>(e)];
    EXPECT_NEAR(streams[static_cast<std::size_t>(e)], g * delta + x[static_cast<std::size_t>(e)], 1e-4);
  }
}

TEST(Streams, MatchDoublePrecisionReferenceOnEveryPath) {
  for (std::int32_t m = 1; m <= 8; ++m) {
    for (std::int32_t d : {64, 96}) {
      OwnedStreams s(m, d, false, static_cast<std::uint32_t>(100 + m));
      const std::vector<float> x = test::random_floats(static_cast<std::size_t>(m * d), static_cast<std::uint32_t>(m));
      const std::vector<float> after = test::random_floats(static_cast<std::size_t>(d), 7);
      const std::vector<float> before = test::random_floats(static_cast<std::size_t>(d), 8);
      std::vector<float> delta(static_cast<std::size_t>(d));
      for (std::int32_t e = 0; e < d; ++e) delta[static_cast<std::size_t>(e)] = after[static_cast<std::size_t>(e)] - before[static_cast<std::size_t>(e)];
      // Varies the chosen stream with m and keeps it in range: 0 for one stream, 2 for three, 5
      // for eight.
      const std::int32_t own = 5 % m;
      for (const test::Level& level : test::runnable_levels()) {
        std::vector<std::int8_t> z(static_cast<std::size_t>(m * d));
        StreamCode code{z.data()};
        std::vector<float> h(static_cast<std::size_t>(d));
        // The read must precede both the write and the reference, since both take the code it
        // leaves behind.
        streams_read(s.record, x.data(), own, h.data(), code, level.features);
        std::vector<float> streams = x;
        streams_write(s.record, code, own, after.data(), before.data(), streams.data(), level.features);
        const Reference ref = reference(s, x, own, code, delta);
        // The kept code is the whole-vector 8-bit form of the RMS-scaled streams.
        double squares = 0.0;
        for (float v : x) squares += double(v) * v;
        // The small term inside the root keeps the divisor above zero even for streams that are
        // all zero.
        const double rms = std::sqrt(squares / (m * d) + 1e-6);
        double largest = 0.0;
        for (float v : x) largest = std::max(largest, std::fabs(v / rms));
        // The scale maps the largest magnitude to 127, so the whole signed range is used without
        // clipping.
        ASSERT_NEAR(code.scale, largest / 127.0, 1e-6);
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
          // Rounding to the nearest step is off by at most half a step; the extra 1e-3 covers
          // float error in the division.
          ASSERT_LE(std::fabs(z[i] - x[i] / rms / code.scale), 0.5 + 1e-3);
          sum += z[i];
        }
        ASSERT_EQ(code.sum, sum);
        for (std::int32_t e = 0; e < d; ++e)
          ASSERT_NEAR(h[static_cast<std::size_t>(e)], ref.h[static_cast<std::size_t>(e)], 1e-4) << level.name << " m=" << m;
        for (std::size_t i = 0; i < streams.size(); ++i)
          ASSERT_NEAR(streams[i], ref.streams[i], 1e-4) << level.name << " m=" << m << " i=" << i;
      }
    }
  }
}

}  // namespace
}  // namespace quenta
