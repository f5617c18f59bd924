#include "app/wav/resampler.hpp"
#include "app/wav/wav_reader.hpp"

namespace orrin::wav {

std::uint64_t resampled_length(std::uint64_t input_length, std::uint32_t rate) {
  return input_length * kTargetRate / rate;
}

std::vector<float> resample_to_16k(std::span<const float> input, std::uint32_t rate) {
  std::vector<float> output;
  output.reserve(resampled_length(input.size(), rate));
  Resampler resampler(rate);
  resampler.push(input, output);
  resampler.finish(output);
  return output;
}

}  // namespace orrin::wav
