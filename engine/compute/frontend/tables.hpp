#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace quenta {

// The four front-end sizes of the speech hyperparameters. The sample rate is
// always 16000 Hz.
struct FrontEndConfig {
  std::int32_t mel_bins = 0;
  std::int32_t fft_size = 0;       // N: a power of two, at most 1024, >= window_length
  std::int32_t window_length = 0;  // W > 1
  std::int32_t hop_length = 0;     // H > 0
};

inline constexpr std::int32_t max_fft_size = 1024;
inline constexpr float sample_rate = 16000.0f;

// Bins [first, end) where a filter has non-zero weight; an empty filter has
// first == end == N/2 + 1.
struct MelRange {
  std::int32_t first = 0;
  std::int32_t end = 0;
};

// Everything the front end reads besides the samples, built once at model load.
struct FrontEndTables {
  FrontEndConfig config;
  std::vector<float> hann_window;         // W
  std::vector<float> twiddle_cos;         // N/2 + 1: cos(-2 pi k / N)
  std::vector<float> twiddle_sin;         // N/2 + 1: sin(-2 pi k / N)
  std::vector<std::int32_t> bit_reverse;  // N/2
  std::vector<float> mel_filterbank;      // (N/2 + 1) x mel_bins, mel index fastest
  std::vector<MelRange> mel_ranges;       // mel_bins

  // Derived copies laid out for contiguous vector loads (same values):
  // the twiddles of each butterfly span L (half = L/2) start at half - 1,
  // entry j being twiddle[j * N / L];
  std::vector<float> span_twiddle_cos;
  std::vector<float> span_twiddle_sin;
  // the weights of filter m over its range, packed at filter_offsets[m].
  std::vector<float> filter_weights;
  std::vector<std::int32_t> filter_offsets;

  // Filters whose whole range lies within 250..3500 Hz: [band_first, band_end).
  std::int32_t band_first = 0;
  std::int32_t band_end = 0;
};

// Builds the tables from the configuration and the (already widened)
// filterbank. Fails on a configuration the front end cannot run or a
// filterbank of the wrong size.
std::expected<FrontEndTables, std::string_view> build_front_end_tables(
    const FrontEndConfig& config, std::span<const float> mel_filterbank);

}  // namespace quenta
