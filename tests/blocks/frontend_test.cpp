// Log-mel features, input gain and the speech gate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "engine/compute/frontend/frontend.hpp"
#include "engine/compute/kernels/features.hpp"
#include "tests/blocks/mel_fixture.hpp"
#include "tests/blocks/threaded_parallel.hpp"

namespace quenta {
namespace {

bool has_avx2() { return cpu_features().has_avx2; }

const Parallel serial;

// The portable kernels come first and work on every machine. The AVX2 set joins only when the CPU
// reports it, since its instructions would fault elsewhere.
std::vector<const frontend::Kernels*> kernel_paths() {
  std::vector<const frontend::Kernels*> paths{&frontend::portable_kernels};
  if (has_avx2()) paths.push_back(&frontend::avx2_kernels);
  return paths;
}

// Vowel-like test signal: a few harmonics of a gliding pitch with a slow
// amplitude envelope and some noise.
std::vector<float> voiced_signal(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The phase is summed step by step because the pitch glides between 80 and 160 Hz. The six
    // harmonics are multiples of this one phase and so stay locked together.
    phase += 2.0 * std::numbers::pi * (120.0 + 40.0 * std::sin(2.0 * t)) / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 1.5 * t);
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
    // The noise is added outside the envelope, so the quiet stretches do not fall to exact zero.
    x[i] = static_cast<float>(0.3 * envelope * v) + noise(rng);
  }
  return x;
}

TEST(FrontEnd, EmptyInputIsOneWindowOfSilence) {
  const FrontEndTables t = testing::speech_tables();
  for (const frontend::Kernels* k : kernel_paths()) {
    FrontEndOutput out;
    compute_features_with(*k, t, nullptr, 0, out, serial);
    // A clip of no samples counts as one window of 400 zeros, hence 400 / 160 = 2 frames in
    // integer division.
    EXPECT_EQ(out.frame_count, 400 / 160);
    ASSERT_EQ(out.features.size(), 2u * 80u);
    for (float f : out.features) EXPECT_EQ(f, 0.0f);
    // Silence reports a finite floor, so the difference between two silent frames is 0 and not the
    // undefined result of subtracting infinities.
    for (float e : out.frame_energy_db) EXPECT_FLOAT_EQ(e, -300.0f);
    EXPECT_EQ(speech_dynamic_range(out), 0.0f);
  }
}

TEST(FrontEnd, ConstantToneIsBroughtToTenthRms) {
  // 500 Hz has a whole number of periods in every block of 2 * 160 samples.
  for (float amplitude : {1e-3f, 0.05f, 0.9f, 40.0f}) {
    std::vector<float> x(16000);
    double squares = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 500.0 * static_cast<double>(i) / 16000.0));
      squares += static_cast<double>(x[i]) * x[i];
    }
    const double rms = std::sqrt(squares / static_cast<double>(x.size()));
    // An amplitude of 0.05 has an RMS of 0.0354 and needs a gain near 2.83; an amplitude of 40
    // must be turned down by the same rule.
    EXPECT_NEAR(input_gain(x.data(), x.size(), 160) * rms, 0.1, 1e-6) << amplitude;
  }
}

TEST(FrontEnd, GainIsOneForShortOrSilentInput) {
  std::vector<float> x(319, 0.5f);  // less than one block of 2 * 160
  EXPECT_EQ(input_gain(x.data(), x.size(), 160), 1.0f);
  // Ten full blocks, so the level and not the length decides here: lifting 1e-7 to 0.1 would take
  // a gain of a million.
  std::vector<float> quiet(3200, 1e-7f);
  EXPECT_EQ(input_gain(quiet.data(), quiet.size(), 160), 1.0f);
}

TEST(FrontEnd, GainFollowsTheNinetyNinthPercentileBlock) {
  // 200 blocks: block b has RMS (b + 1) / 1000; rank floor(0.99 * 199) = 197.
  std::vector<float> x(200 * 320);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i / 320 + 1) / 1000.0f;
  // Rank 197 counts from zero, so the chosen block has RMS 0.198 and the gain is about 0.505. The
  // two louder blocks are passed over.
  EXPECT_FLOAT_EQ(input_gain(x.data(), x.size(), 160), 0.1f / 0.198f);
}

TEST(FrontEnd, HugeOrInfiniteSampleReadsAsZero) {
  const FrontEndTables t = testing::speech_tables();
  std::vector<float> clean = voiced_signal(8000);
  // The results are compared bit for bit, so the clean clip must hold at this index the zero that
  // the bad sample is to be read as.
  clean[3210] = 0.0f;
  for (float bad : {1e9f, 65536.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> dirty = clean;
    dirty[3210] = bad;
    EXPECT_EQ(input_gain(dirty.data(), dirty.size(), 160), input_gain(clean.data(), clean.size(), 160));
    for (const frontend::Kernels* k : kernel_paths()) {
      FrontEndOutput a;
      FrontEndOutput b;
      compute_features_with(*k, t, clean.data(), clean.size(), a, serial);
      compute_features_with(*k, t, dirty.data(), dirty.size(), b, serial);
      EXPECT_EQ(a.features, b.features) << bad;
      EXPECT_EQ(a.frame_energy_db, b.frame_energy_db) << bad;
    }
  }
}

TEST(FrontEnd, SingleFrameNormalisesToZero) {
  // W = 8, H = 16: 20 samples give T = 1.
  const FrontEndTables t = testing::speech_tables(4, 8, 8, 16);
  const std::vector<float> x = voiced_signal(20);
  FrontEndOutput out;
  compute_features(t, x.data(), x.size(), out, serial);
  ASSERT_EQ(out.frame_count, 1);
  // With a single frame nothing varies over time, so normalisation leaves exactly 0 in each mel
  // bin.
  for (float f : out.features) EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(speech_dynamic_range(out), 0.0f);
}

TEST(FrontEnd, HopLongerThanShortInputGivesNoFrames) {
  const FrontEndTables t = testing::speech_tables(4, 8, 8, 16);
  const std::vector<float> x = voiced_signal(10);
  FrontEndOutput out;
  compute_features(t, x.data(), x.size(), out, serial);
  // Ten samples are fewer than one hop, 10 / 16 = 0, and the range must then come back as 0 with
  // no frame to rank.
  EXPECT_EQ(out.frame_count, 0);
  EXPECT_TRUE(out.features.empty());
  EXPECT_EQ(speech_dynamic_range(out), 0.0f);
}

TEST(FrontEnd, DynamicRangeRanks) {
  FrontEndOutput out;
  // The two energies differ by 40 dB, so a result of 0 shows that both ranks picked the same
  // frame.
  out.frame_energy_db = {-10.0f, 30.0f};
  out.frame_count = 2;
  EXPECT_EQ(speech_dynamic_range(out), 0.0f);  // ranks floor(0.99) = floor(0.1) = 0
  // 11 frames: R = 10, hi = rank 9, lo = rank 1.
  out.frame_energy_db = {50, 0, 10, 90, 20, 30, 100, 40, 60, 70, 80};
  out.frame_count = 11;
  // Sorted, the energies run 0, 10 and so on to 100, so ranks 9 and 1 hold 90 and 10. The shuffled
  // input shows that frame order does not count.
  EXPECT_EQ(speech_dynamic_range(out), 80.0f);
}

TEST(FrontEnd, ZeroFilterColumnIsZeroAfterNormalisation) {
  std::vector<float> bank = testing::triangular_filterbank(512, 80);
  // The mel index runs fastest, so filter 17 owns every 80th weight across the 257 bins.
  for (std::size_t k = 0; k < 257; ++k) bank[k * 80 + 17] = 0.0f;
  const FrontEndTables t = build_front_end_tables(FrontEndConfig{80, 512, 400, 160}, bank).value();
  // The bins are 0 to 256, so an empty filter is marked by a start one past the last.
  EXPECT_EQ(t.mel_ranges[17].first, 257);
  const std::vector<float> x = voiced_signal(16000);
  FrontEndOutput out;
  compute_features(t, x.data(), x.size(), out, serial);
  for (std::int32_t f = 0; f < out.frame_count; ++f) EXPECT_EQ(out.features[static_cast<std::size_t>(f) * 80 + 17], 0.0f);
}

TEST(FrontEnd, FramesBeyondTheSignalReadZeros) {
  const FrontEndTables t = testing::speech_tables();
  const std::vector<float> x = voiced_signal(1000);
  for (const frontend::Kernels* k : kernel_paths()) {
    // The 7s stay visible wherever window_frame fails to write, including entries 400 to 511,
    // which must be zeroed up to the FFT size.
    std::vector<float> buffer(512, 7.0f);
    // Windows starting before the signal, inside it (the last frame of 1000
    // samples starts at 6 * 160 - 200 = 760), and at or past its end.
    for (std::int64_t start : {-200, 600, 760, 999, 1000}) {
      k->window_frame(t, x.data(), 1000, start, 2.0f, buffer.data());
      for (std::int64_t j = 0; j < 512; ++j) {
        const std::int64_t s = start + j;
        // Compared exactly, so the factors are multiplied in a fixed order: sample, gain, window.
        // At start -200 the first sample meets window entry 200.
        const float expected =
            (j < 400 && s >= 0 && s < 1000) ? x[static_cast<std::size_t>(s)] * 2.0f * t.hann_window[static_cast<std::size_t>(j)] : 0.0f;
        ASSERT_EQ(buffer[static_cast<std::size_t>(j)], expected) << "start=" << start << " j=" << j;
      }
    }
  }
}

TEST(FrontEnd, SamplesPastTheEndDoNotMatter) {
  // The caller's buffer may continue past n: nothing beyond n may be read.
  const FrontEndTables t = testing::speech_tables();
  const std::vector<float> x = voiced_signal(5000);
  std::vector<float> longer = x;
  longer.resize(6000, 0.7f);
  FrontEndOutput a;
  FrontEndOutput b;
  compute_features(t, x.data(), x.size(), a, serial);
  compute_features(t, longer.data(), x.size(), b, serial);
  EXPECT_EQ(a.features, b.features);
}

TEST(FrontEnd, PathsAndParallelSplitAgree) {
  const FrontEndTables t = testing::speech_tables();
  const std::vector<float> x = voiced_signal(48000, 3);
  FrontEndOutput reference;
  compute_features_with(frontend::portable_kernels, t, x.data(), x.size(), reference, serial);
  EXPECT_EQ(reference.frame_count, 300);
  // Guards the comparisons below: on a flat clip the paths could agree without proving much.
  EXPECT_GT(speech_dynamic_range(reference), 5.0f);

  const Parallel threaded = testing::threaded_parallel();
  for (const frontend::Kernels* k : kernel_paths()) {
    FrontEndOutput pooled;
    pooled.features.assign(10, 1.0f);  // stale storage from a previous clip
    compute_features_with(*k, t, x.data(), x.size(), pooled, threaded);
    ASSERT_EQ(pooled.features.size(), reference.features.size());
    // Different kernel sets may round differently, so a small tolerance is allowed. Exact equality
    // is asked only of the same kernels, further down.
    for (std::size_t i = 0; i < reference.features.size(); ++i) ASSERT_NEAR(pooled.features[i], reference.features[i], 1e-4f);
    for (std::size_t i = 0; i < reference.frame_energy_db.size(); ++i)
      ASSERT_NEAR(pooled.frame_energy_db[i], reference.frame_energy_db[i], 1e-3f);
  }
  FrontEndOutput pooled;
  compute_features_with(frontend::portable_kernels, t, x.data(), x.size(), pooled, threaded);
  EXPECT_EQ(pooled.features, reference.features);  // the split changes nothing
}

}  // namespace
}  // namespace quenta
