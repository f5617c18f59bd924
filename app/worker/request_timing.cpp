/*
 * Formats the log line that compares a request's audio length with its processing time.
 */
#include "app/worker/request_timing.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace orrin::worker {

std::string request_timing_line(std::size_t samples, float elapsed_seconds) {
  constexpr float kSampleRate = 16000.0f;
  const float audio_seconds = static_cast<float>(samples) / kSampleRate;
  // The lower bound avoids dividing by zero on empty audio: 0 samples in 0.25 s give an RTF of
  // 250.000.
  const float real_time_factor = elapsed_seconds / std::max(audio_seconds, 0.001f);
  return fmt::format("lirra worker: {:.1f}s chunk in {:.2f}s (RTF {:.3f})", audio_seconds,
                     elapsed_seconds, real_time_factor);
}

}  // namespace orrin::worker
