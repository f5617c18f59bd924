/*
 * Resamples by stepping through the input at rate / kTargetRate and blending the two nearest
 * samples.
 */
#include <algorithm>

#include "app/wav/wav_reader.hpp"

namespace orrin::wav {

std::uint64_t resampled_length(std::uint64_t input_length, std::uint32_t rate) {
  return input_length * kTargetRate / rate;
}

std::vector<float> resample_to_16k(std::span<const float> input, std::uint32_t rate) {
  const std::size_t n = input.size();
  std::vector<float> output(resampled_length(n, rate));
  const double step = static_cast<double>(rate) / kTargetRate;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const double x = static_cast<double>(i) * step;
    const auto j = static_cast<std::size_t>(x);
    // The clamp keeps both neighbours inside the input. At 8000 Hz the step is 0.5: output 1 lies
    // halfway between inputs 0 and 1, and the final output repeats the last input.
    const float a = input[std::min(j, n - 1)];
    const float b = input[std::min(j + 1, n - 1)];
    output[i] = a + (b - a) * static_cast<float>(x - static_cast<double>(j));
  }
  return output;
}

}  // namespace orrin::wav
