#include "engine/compute/frontend/tables.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace quenta {
namespace {

std::int32_t reverse_low_bits(std::int32_t value, int bits) {
  std::int32_t reversed = 0;
  for (int b = 0; b < bits; ++b) {
    reversed = (reversed << 1) | ((value >> b) & 1);
  }
  return reversed;
}

void build_ranges(FrontEndTables& t) {
  const std::int32_t bins = t.config.fft_size / 2 + 1;
  const std::int32_t mels = t.config.mel_bins;
  t.mel_ranges.assign(static_cast<std::size_t>(mels), MelRange{bins, bins});
  t.filter_offsets.assign(static_cast<std::size_t>(mels) + 1, 0);
  t.filter_weights.clear();
  for (std::int32_t m = 0; m < mels; ++m) {
    std::int32_t first = -1;
    std::int32_t last = -1;
    for (std::int32_t k = 0; k < bins; ++k) {
      const float w = t.mel_filterbank[static_cast<std::size_t>(k) * mels + m];
      if (w != 0.0f && !std::isnan(w)) {  // a NaN weight counts as zero
        if (first < 0) first = k;
        last = k;
      }
    }
    MelRange& range = t.mel_ranges[static_cast<std::size_t>(m)];
    if (first >= 0) range = MelRange{first, last + 1};
    t.filter_offsets[static_cast<std::size_t>(m)] = static_cast<std::int32_t>(t.filter_weights.size());
    for (std::int32_t k = range.first; k < range.end; ++k) {
      t.filter_weights.push_back(t.mel_filterbank[static_cast<std::size_t>(k) * mels + m]);
    }
  }
  t.filter_offsets[static_cast<std::size_t>(mels)] = static_cast<std::int32_t>(t.filter_weights.size());
}

void find_speech_band(FrontEndTables& t) {
  const float inverse_n = 1.0f / static_cast<float>(t.config.fft_size);
  std::int32_t lowest = -1;
  std::int32_t highest = -1;
  for (std::int32_t m = 0; m < t.config.mel_bins; ++m) {
    const MelRange range = t.mel_ranges[static_cast<std::size_t>(m)];
    const float low_hz = static_cast<float>(range.first) * sample_rate * inverse_n;
    const float high_hz = static_cast<float>(range.end) * sample_rate * inverse_n;
    if (low_hz >= 250.0f && high_hz <= 3500.0f) {
      if (lowest < 0) lowest = m;
      highest = m;
    }
  }
  t.band_first = lowest < 0 ? 0 : lowest;
  t.band_end = lowest < 0 ? 0 : highest + 1;
}

}  // namespace

std::expected<FrontEndTables, std::string_view> build_front_end_tables(
    const FrontEndConfig& config, std::span<const float> mel_filterbank) {
  const std::int32_t n = config.fft_size;
  if (config.mel_bins <= 0 || config.hop_length <= 0 || config.window_length < 2 || n > max_fft_size ||
      n < config.window_length || !std::has_single_bit(static_cast<std::uint32_t>(n))) {
    return std::unexpected("front-end sizes out of range");
  }
  const std::int32_t half = n / 2;
  if (mel_filterbank.size() != static_cast<std::size_t>(half + 1) * static_cast<std::size_t>(config.mel_bins)) {
    return std::unexpected("mel filterbank size does not match");
  }

  FrontEndTables t;
  t.config = config;
  const std::int32_t w = config.window_length;
  t.hann_window.resize(static_cast<std::size_t>(w));
  for (std::int32_t i = 0; i < w; ++i) {
    const double angle = 2.0 * std::numbers::pi * i / (w - 1);
    t.hann_window[static_cast<std::size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(angle));
  }
  t.twiddle_cos.resize(static_cast<std::size_t>(half) + 1);
  t.twiddle_sin.resize(static_cast<std::size_t>(half) + 1);
  for (std::int32_t k = 0; k <= half; ++k) {
    const double angle = -2.0 * std::numbers::pi * k / n;
    t.twiddle_cos[static_cast<std::size_t>(k)] = static_cast<float>(std::cos(angle));
    t.twiddle_sin[static_cast<std::size_t>(k)] = static_cast<float>(std::sin(angle));
  }
  const int bits = std::countr_zero(static_cast<std::uint32_t>(half));
  t.bit_reverse.resize(static_cast<std::size_t>(half));
  for (std::int32_t m = 0; m < half; ++m) t.bit_reverse[static_cast<std::size_t>(m)] = reverse_low_bits(m, bits);

  t.span_twiddle_cos.assign(static_cast<std::size_t>(std::max(half - 1, 0)), 0.0f);
  t.span_twiddle_sin.assign(t.span_twiddle_cos.size(), 0.0f);
  for (std::int32_t span = 2; span <= half; span *= 2) {
    const std::int32_t span_half = span / 2;
    for (std::int32_t j = 0; j < span_half; ++j) {
      const auto at = static_cast<std::size_t>(span_half - 1 + j);
      t.span_twiddle_cos[at] = t.twiddle_cos[static_cast<std::size_t>(j * (n / span))];
      t.span_twiddle_sin[at] = t.twiddle_sin[static_cast<std::size_t>(j * (n / span))];
    }
  }

  t.mel_filterbank.assign(mel_filterbank.begin(), mel_filterbank.end());
  build_ranges(t);
  find_speech_band(t);
  return t;
}

}  // namespace quenta
