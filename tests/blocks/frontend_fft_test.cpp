// The packed real FFT and the table builder.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/compute/frontend/kernels.hpp"
#include "engine/compute/frontend/tables.hpp"
#include "engine/compute/kernels/features.hpp"

namespace quenta {
namespace {

// Tests the power spectrum and the tables it relies on, with a slow double-precision DFT and
// hand-worked values as references. Each FFT case builds tables for its size and passes samples
// straight to the kernels, so no window is applied. The AVX2 kernels run only where the processor
// has them, and their results must equal the portable ones or the same worked values.
bool has_avx2() { return cpu_features().has_avx2; }

std::vector<double> direct_power(const std::vector<float>& x) {
  const std::size_t n = x.size();
  // Real input gives a mirrored spectrum, so bins 0 to n / 2 hold everything.
  std::vector<double> power(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing k * j modulo n keeps the angle within one turn without changing the result, so
      // large products lose no precision. For n = 512, k = 256, j = 511 the remainder is 256, an
      // angle of -pi.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
      re += x[j] * std::cos(angle);
      im += x[j] * std::sin(angle);
    }
    power[k] = re * re + im * im;
  }
  return power;
}

FrontEndTables fft_tables(std::int32_t n) {
  // One filter, a window as long as the FFT and a hop of 1 are the least the builder needs here.
  // The bank must then hold n / 2 + 1 weights; value() throws if the tables are refused.
  const FrontEndConfig config{1, n, n, 1};
  return build_front_end_tables(config, std::vector<float>(static_cast<std::size_t>(n / 2 + 1), 1.0f)).value();
}

TEST(FrontEndFft, MatchesDirectDftForEverySize) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (std::int32_t n = 2; n <= max_fft_size; n *= 2) {
    const FrontEndTables t = fft_tables(n);
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<float> x(static_cast<std::size_t>(n));
      double energy = 0.0;
      for (float& v : x) {
        v = uniform(rng);
        energy += v * v;
      }
      const std::vector<double> expected = direct_power(x);
      std::vector<float> portable(static_cast<std::size_t>(n / 2 + 1));
      std::vector<float> fast(portable.size());
      frontend::power_spectrum_portable(t, x.data(), portable.data());
      // Without AVX2, fast keeps its zeros and is never compared.
      if (has_avx2()) frontend::power_spectrum_avx2(t, x.data(), fast.data());
      // |X[k]|^2 <= n * energy; single-precision error grows with log2(n).
      const double tolerance = 2e-6 * std::log2(2.0 * n) * std::sqrt(n * energy) * std::sqrt(energy);
      for (std::size_t k = 0; k < expected.size(); ++k) {
        ASSERT_NEAR(portable[k], expected[k], tolerance) << "n=" << n << " k=" << k;
        // No FMA in the vector butterflies: both paths round alike.
        if (has_avx2()) {
          ASSERT_EQ(fast[k], portable[k]) << "n=" << n << " k=" << k;
        }
      }
    }
  }
}

TEST(FrontEndFft, PureToneLandsInItsBin) {
  const std::int32_t n = 512;
  const FrontEndTables t = fft_tables(n);
  std::vector<float> x(static_cast<std::size_t>(n));
  // Exactly 37 cycles fit into 512 samples, so no energy leaks into other bins. A unit cosine
  // reaches n / 2 = 256 in its bin, a power of 65536. The checks below cover both neighbours and
  // the two end bins.
  for (std::int32_t j = 0; j < n; ++j) x[static_cast<std::size_t>(j)] = std::cos(2.0 * std::numbers::pi * 37 * j / n);
  std::vector<float> power(static_cast<std::size_t>(n / 2 + 1));
  frontend::power_spectrum_portable(t, x.data(), power.data());
  EXPECT_NEAR(power[37], (n / 2.0) * (n / 2.0), 1e-2);
  EXPECT_LT(power[36] + power[38] + power[0] + power[256], 1e-6);
}

TEST(FrontEndTables, WindowTwiddlesAndBitReversal) {
  const FrontEndConfig config{2, 16, 9, 4};
  // The bank has 9 bins for each of 2 filters. Its contents do not matter to the window, twiddles
  // or bit reversal checked here.
  std::vector<float> bank(9 * 2, 0.0f);
  const FrontEndTables t = build_front_end_tables(config, bank).value();
  ASSERT_EQ(t.hann_window.size(), 9u);
  EXPECT_EQ(t.hann_window[0], 0.0f);  // symmetric: divisor W - 1
  EXPECT_EQ(t.hann_window[8], 0.0f);
  EXPECT_EQ(t.hann_window[4], 1.0f);
  EXPECT_EQ(t.hann_window[1], t.hann_window[7]);
  // There are 8 entries for an FFT of 16 because the real samples are packed into a complex
  // transform of half the length. Index 3 is 011 in three bits and reverses to 110, which is 6.
  EXPECT_EQ(t.bit_reverse, (std::vector<std::int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
  ASSERT_EQ(t.twiddle_cos.size(), 9u);
  // Entry k holds the angle -2 pi k / 16, so k = 4 is a quarter turn (0, -1) and k = 8 is a half
  // turn.
  EXPECT_NEAR(t.twiddle_cos[4], 0.0f, 1e-7f);
  EXPECT_EQ(t.twiddle_sin[4], -1.0f);
  EXPECT_EQ(t.twiddle_cos[8], -1.0f);
}

TEST(FrontEndTables, FilterRangesAndSpeechBand) {
  // N = 64: bin k is at 250 k Hz. Filter 0 spans bins 1..2 with a NaN at 3,
  // filter 1 is all zero, filter 2 spans bins 5..14 (up to 3750 Hz).
  const std::int32_t bins = 33;
  std::vector<float> bank(static_cast<std::size_t>(bins) * 3, 0.0f);
  // The bank is stored by bin, with the weights of all three filters side by side.
  auto at = [&](std::int32_t k, std::int32_t m) -> float& { return bank[static_cast<std::size_t>(k * 3 + m)]; };
  at(1, 0) = 0.5f;
  at(2, 0) = 0.25f;
  at(3, 0) = std::nanf("");
  for (std::int32_t k = 5; k < 15; ++k) at(k, 2) = 1.0f;
  const FrontEndTables t = build_front_end_tables(FrontEndConfig{3, 64, 64, 16}, bank).value();
  EXPECT_EQ(t.mel_ranges[0].first, 1);
  EXPECT_EQ(t.mel_ranges[0].end, 3);
  // An empty filter has both ends at the bin count, so a loop over its range does nothing.
  EXPECT_EQ(t.mel_ranges[1].first, bins);
  EXPECT_EQ(t.mel_ranges[1].end, bins);
  EXPECT_EQ(t.mel_ranges[2].first, 5);
  EXPECT_EQ(t.mel_ranges[2].end, 15);
  // Filter 0 (250..750 Hz) qualifies; the empty one sits at 8250 Hz and
  // filter 2 ends at 3750 Hz.
  EXPECT_EQ(t.band_first, 0);
  EXPECT_EQ(t.band_end, 1);

  // With every bin at 2, filter 0 gives 2 * (0.5 + 0.25) = 1.5 and filter 2 gives 10 * 2 = 20.
  // Reading bin 3 would turn filter 0 into NaN. The -1 shows that the empty filter's 0 is really
  // written.
  std::vector<float> power(bins, 2.0f);
  std::vector<float> energy(3, -1.0f);
  frontend::filter_energies_portable(t, power.data(), energy.data());
  EXPECT_EQ(energy[0], 1.5f);
  EXPECT_EQ(energy[1], 0.0f);
  EXPECT_EQ(energy[2], 20.0f);
  if (!has_avx2()) return;
  frontend::filter_energies_avx2(t, power.data(), energy.data());
  EXPECT_EQ(energy[0], 1.5f);
  EXPECT_EQ(energy[1], 0.0f);
  EXPECT_EQ(energy[2], 20.0f);
}

TEST(FrontEndTables, RejectsSizesTheFrontEndCannotRun) {
  const auto build = [](FrontEndConfig c, std::size_t bank) {
    return build_front_end_tables(c, std::vector<float>(bank, 0.0f)).has_value();
  };
  // The valid base case: 512 / 2 + 1 = 257 bins for each of 80 filters. The size cases below
  // adjust the bank to their own FFT length, so a bank mismatch is not what rejects them.
  EXPECT_TRUE(build({80, 512, 400, 160}, 257 * 80));
  EXPECT_FALSE(build({80, 384, 300, 160}, 193 * 80));   // not a power of two
  EXPECT_FALSE(build({80, 2048, 400, 160}, 1025 * 80)); // too long
  EXPECT_FALSE(build({80, 256, 400, 160}, 129 * 80));   // shorter than the window
  // A window of one sample would make the Hann divisor W - 1 zero.
  EXPECT_FALSE(build({80, 512, 1, 160}, 257 * 80));
  EXPECT_FALSE(build({80, 512, 400, 0}, 257 * 80));
  EXPECT_FALSE(build({0, 512, 400, 160}, 0));
  // Here the sizes are valid and only the bank is wrong, one filter short.
  EXPECT_FALSE(build({80, 512, 400, 160}, 257 * 79));
}

}  // namespace
}  // namespace quenta
