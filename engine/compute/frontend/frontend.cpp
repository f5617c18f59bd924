#include "engine/compute/frontend/frontend.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/compute/kernels/features.hpp"


namespace quenta {
namespace {

constexpr float log_floor = 5.9604645e-8f;  // 2^-24

inline bool usable(float sample) { return std::fabs(sample) < 65536.0f; }

// Ascending rank of a value, found by selection on a scratch copy.
template <typename T>
T value_of_rank(std::vector<T>& values, std::size_t rank) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}

void compute_frames(const frontend::Kernels& kernels, const FrontEndTables& t, const float* x, std::int64_t n,
                    float gain, FrontEndOutput& out, std::int32_t begin, std::int32_t end) {
  const std::int32_t mels = t.config.mel_bins;
  const std::int64_t hop = t.config.hop_length;
  const std::int64_t lead = t.config.window_length / 2;
  alignas(32) float frame[max_fft_size];
  alignas(32) float power[max_fft_size / 2 + 1];
  for (std::int32_t f = begin; f < end; ++f) {
    kernels.window_frame(t, x, n, hop * f - lead, gain, frame);
    kernels.power_spectrum(t, frame, power);
    float* row = out.features.data() + static_cast<std::size_t>(f) * static_cast<std::size_t>(mels);
    kernels.filter_energies(t, power, row);
    double band = 0.0;
    for (std::int32_t m = t.band_first; m < t.band_end; ++m) band += row[m];
    for (std::int32_t m = 0; m < mels; ++m) row[m] = std::log(row[m] + log_floor);
    out.frame_energy_db[static_cast<std::size_t>(f)] = static_cast<float>(10.0 * std::log10(band + 1e-30));
  }
}

// Bins [begin, end) over all frames. The frames are walked in order, a row
// at a time, so each column is still summed from the first frame to the last.
void normalise_bins(FrontEndOutput& out, std::int32_t mels, std::int32_t begin, std::int32_t end) {
  const std::size_t frames = static_cast<std::size_t>(out.frame_count);
  const std::size_t stride = static_cast<std::size_t>(mels);
  const std::size_t width = static_cast<std::size_t>(end - begin);
  float* first = out.features.data() + begin;
  std::vector<double> sums(width, 0.0);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = first + t * stride;
    for (std::size_t m = 0; m < width; ++m) sums[m] += row[m];
  }
  std::vector<float> means(width);
  std::vector<double> squares(width, 0.0);
  for (std::size_t m = 0; m < width; ++m) sums[m] /= static_cast<double>(std::max<std::size_t>(frames, 1));
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = first + t * stride;
    for (std::size_t m = 0; m < width; ++m) {
      const double d = row[m] - sums[m];
      squares[m] += d * d;
    }
  }
  std::vector<float> deviations(width);
  for (std::size_t m = 0; m < width; ++m) {
    const double variance = squares[m] / static_cast<double>(std::max<std::size_t>(frames, 2) - 1);
    deviations[m] = static_cast<float>(std::sqrt(variance)) + 1e-5f;
    means[m] = static_cast<float>(sums[m]);
  }
  for (std::size_t t = 0; t < frames; ++t) {
    float* row = first + t * stride;
    for (std::size_t m = 0; m < width; ++m) row[m] = (row[m] - means[m]) / deviations[m];
  }
}

const frontend::Kernels& best_kernels() {
  return cpu_features().has_avx2 ? frontend::avx2_kernels : frontend::portable_kernels;
}

}  // namespace

float input_gain(const float* samples, std::size_t n, std::int32_t hop_length, const Parallel& parallel) {
  const std::size_t block = 2 * static_cast<std::size_t>(hop_length);
  const std::size_t blocks = n / block;
  if (blocks < 1) return 1.0f;
  std::vector<double> rms(blocks);
  parallel.run(static_cast<std::int64_t>(blocks), [&](std::int64_t begin, std::int64_t end) {
    for (auto b = static_cast<std::size_t>(begin); b < static_cast<std::size_t>(end); ++b) {
      const float* x = samples + b * block;
      double sum = 0.0;
      for (std::size_t i = 0; i < block; ++i) {
        if (usable(x[i])) sum += static_cast<double>(x[i]) * x[i];
      }
      rms[b] = std::sqrt(sum / static_cast<double>(block));
    }
  });
  const auto rank = static_cast<std::size_t>(0.99f * static_cast<float>(blocks - 1));
  const float p = static_cast<float>(value_of_rank(rms, rank));
  return p <= 1e-6f ? 1.0f : 0.1f / p;
}

void compute_features_with(const frontend::Kernels& kernels, const FrontEndTables& tables, const float* samples,
                           std::size_t n, FrontEndOutput& out, const Parallel& parallel) {
  const auto w = static_cast<std::size_t>(tables.config.window_length);
  std::vector<float> padded;
  if (n < w) {
    padded.assign(w, 0.0f);
    std::copy_n(samples, n, padded.begin());
    samples = padded.data();
    n = w;
  }
  const float gain = input_gain(samples, n, tables.config.hop_length, parallel);
  const std::int32_t mels = tables.config.mel_bins;
  out.frame_count = static_cast<std::int32_t>(n / static_cast<std::size_t>(tables.config.hop_length));
  out.features.resize(static_cast<std::size_t>(out.frame_count) * static_cast<std::size_t>(mels));
  out.frame_energy_db.resize(static_cast<std::size_t>(out.frame_count));

  const auto length = static_cast<std::int64_t>(n);
  parallel.run(out.frame_count, [&](std::int64_t begin, std::int64_t end) {
    compute_frames(kernels, tables, samples, length, gain, out, static_cast<std::int32_t>(begin),
                   static_cast<std::int32_t>(end));
  });
  parallel.run(mels, [&](std::int64_t begin, std::int64_t end) {
    normalise_bins(out, mels, static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end));
  });
}

void compute_features(const FrontEndTables& tables, const float* samples, std::size_t n, FrontEndOutput& out,
                      const Parallel& parallel) {
  compute_features_with(best_kernels(), tables, samples, n, out, parallel);
}

float speech_dynamic_range(const FrontEndOutput& out) {
  const std::size_t count = std::min(out.frame_energy_db.size(), static_cast<std::size_t>(out.frame_count));
  if (count < 2) return 0.0f;
  std::vector<float> energies(out.frame_energy_db.begin(),
                              out.frame_energy_db.begin() + static_cast<std::ptrdiff_t>(count));
  const float last = static_cast<float>(count - 1);
  const float hi = value_of_rank(energies, static_cast<std::size_t>(0.99f * last));
  const float lo = value_of_rank(energies, static_cast<std::size_t>(0.1f * last));
  return hi - lo;
}

}  // namespace quenta
