#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/compute/frontend/tables.hpp"

namespace quenta::testing {

// Triangular filters evenly spaced on the HTK mel scale from 0 Hz to 8 kHz,
// laid out (N/2 + 1) x mel_bins with the mel index fastest.
inline std::vector<float> triangular_filterbank(std::int32_t fft_size, std::int32_t mel_bins) {
  const auto to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  const auto to_hz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
  const std::int32_t bins = fft_size / 2 + 1;
  // Filter m rises from edge m to m + 1 and falls to m + 2, so neighbours overlap and two extra
  // edges are needed.
  std::vector<double> edges(static_cast<std::size_t>(mel_bins) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i] = to_hz(to_mel(8000.0) * static_cast<double>(i) / static_cast<double>(mel_bins + 1));
  }
  std::vector<float> bank(static_cast<std::size_t>(bins) * static_cast<std::size_t>(mel_bins), 0.0f);
  for (std::int32_t k = 0; k < bins; ++k) {
    const double hz = 16000.0 * k / fft_size;
    for (std::int32_t m = 0; m < mel_bins; ++m) {
      const double lo = edges[static_cast<std::size_t>(m)];
      const double mid = edges[static_cast<std::size_t>(m) + 1];
      const double hi = edges[static_cast<std::size_t>(m) + 2];
      // The lower of the two slopes is the triangle; outside it one slope is negative and is
      // clamped to 0.
      const double w = std::max(0.0, std::min((hz - lo) / (mid - lo), (hi - hz) / (hi - mid)));
      bank[static_cast<std::size_t>(k) * static_cast<std::size_t>(mel_bins) + static_cast<std::size_t>(m)] =
          static_cast<float>(w * 2.0 / (hi - lo));
    }
  }
  return bank;
}

inline FrontEndTables speech_tables(std::int32_t mel_bins = 80, std::int32_t fft_size = 512,
                                    std::int32_t window = 400, std::int32_t hop = 160) {
  const FrontEndConfig config{mel_bins, fft_size, window, hop};
  return build_front_end_tables(config, triangular_filterbank(fft_size, mel_bins)).value();
}

}  // namespace quenta::testing
