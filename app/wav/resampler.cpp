#include "app/wav/resampler.hpp"

#include <algorithm>

#include "app/wav/wav_reader.hpp"

namespace orrin::wav {

Resampler::Resampler(std::uint32_t rate) : rate_(rate), step_(static_cast<double>(rate) / kTargetRate) {}

void Resampler::emit(std::vector<float>& out, std::uint64_t until, bool at_end) {
  for (; next_ < until; ++next_) {
    const double x = static_cast<double>(next_) * step_;
    const auto j = static_cast<std::uint64_t>(x);
    // Before the end, an output waits until both of its input samples are here.
    if (!at_end && j + 1 >= seen_) break;
    const std::uint64_t last = seen_ - 1;
    const float a = held_[std::min(j, last) - base_];
    const float b = held_[std::min(j + 1, last) - base_];
    out.push_back(a + (b - a) * static_cast<float>(x - static_cast<double>(j)));
  }
  // Drop the input no later output reads.
  const auto first_needed = std::min(static_cast<std::uint64_t>(static_cast<double>(next_) * step_), seen_);
  if (first_needed > base_) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(first_needed - base_));
    base_ = first_needed;
  }
}

void Resampler::push(std::span<const float> input, std::vector<float>& out) {
  held_.insert(held_.end(), input.begin(), input.end());
  seen_ += input.size();
  if (seen_ > 0) emit(out, resampled_length(seen_, rate_), false);
}

void Resampler::finish(std::vector<float>& out) {
  if (seen_ > 0) emit(out, resampled_length(seen_, rate_), true);
}

}  // namespace orrin::wav
