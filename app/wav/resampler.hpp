#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orrin::wav {

// Linear interpolation from `rate` to 16 kHz, fed a block at a time: output
// i is input[j] + (input[j + 1] - input[j]) × (x - j) with x = i × rate / 16000
// and j its integer part, indices held at the last input sample. The output
// is the same whichever way the input is cut into blocks; only the samples
// still needed are kept.
class Resampler {
 public:
  explicit Resampler(std::uint32_t rate);  // rate > 0

  // Appends the outputs the input so far settles.
  void push(std::span<const float> input, std::vector<float>& out);
  // At the end of the input: the rest, input length × 16000 / rate in all.
  void finish(std::vector<float>& out);

 private:
  void emit(std::vector<float>& out, std::uint64_t until, bool at_end);

  std::uint32_t rate_;
  double step_;
  std::uint64_t next_ = 0;   // index of the next output
  std::uint64_t seen_ = 0;   // input samples pushed so far
  std::uint64_t base_ = 0;   // input index of held_[0]
  std::vector<float> held_;
};

}  // namespace orrin::wav
