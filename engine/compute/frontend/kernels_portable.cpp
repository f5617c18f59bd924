#include <cmath>
#include <cstddef>

#include "engine/compute/frontend/kernels.hpp"

namespace quenta::frontend {

void window_frame_portable(const FrontEndTables& t, const float* x, std::int64_t n, std::int64_t start, float gain,
                           float* buffer) {
  const std::int32_t w = t.config.window_length;
  for (std::int32_t j = 0; j < t.config.fft_size; ++j) buffer[j] = 0.0f;
  for (std::int32_t j = 0; j < w; ++j) {
    const std::int64_t s = start + j;
    if (s < 0 || s >= n) continue;
    const float sample = x[s];
    if (std::fabs(sample) < 65536.0f) buffer[j] = sample * gain * t.hann_window[static_cast<std::size_t>(j)];
  }
}

void power_spectrum_portable(const FrontEndTables& t, const float* frame, float* power) {
  const std::int32_t n = t.config.fft_size;
  const std::int32_t half = n / 2;
  const float* cos_k = t.twiddle_cos.data();
  const float* sin_k = t.twiddle_sin.data();
  float re[max_fft_size / 2];
  float im[max_fft_size / 2];
  for (std::int32_t m = 0; m < half; ++m) {
    const std::int32_t at = t.bit_reverse[static_cast<std::size_t>(m)];
    re[at] = frame[2 * m];
    im[at] = frame[2 * m + 1];
  }
  for (std::int32_t span = 2; span <= half; span *= 2) {
    const std::int32_t span_half = span / 2;
    const std::int32_t stride = n / span;
    for (std::int32_t g = 0; g < half; g += span) {
      for (std::int32_t j = 0; j < span_half; ++j) {
        const float wr = cos_k[j * stride];
        const float wi = sin_k[j * stride];
        const std::int32_t a = g + j;
        const std::int32_t b = a + span_half;
        const float br = wr * re[b] - wi * im[b];
        const float bi = wr * im[b] + wi * re[b];
        re[b] = re[a] - br;
        im[b] = im[a] - bi;
        re[a] = re[a] + br;
        im[a] = im[a] + bi;
      }
    }
  }
  for (std::int32_t k = 0; k <= half; ++k) power[k] = unpacked_power(re, im, cos_k, sin_k, half, k);
}

void filter_energies_portable(const FrontEndTables& t, const float* power, float* energy) {
  for (std::int32_t m = 0; m < t.config.mel_bins; ++m) {
    const MelRange range = t.mel_ranges[static_cast<std::size_t>(m)];
    const float* weights = t.filter_weights.data() + t.filter_offsets[static_cast<std::size_t>(m)];
    float sum = 0.0f;
    for (std::int32_t k = range.first; k < range.end; ++k) sum += weights[k - range.first] * power[k];
    energy[m] = sum;
  }
}

}  // namespace quenta::frontend
