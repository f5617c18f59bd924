#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "binding/transcript.hpp"

namespace orrin::worker {

// The worker's only road to the speech model. The worker loop calls it from the
// main thread, one transcription at a time.
class Transcriber {
 public:
  virtual ~Transcriber() = default;

  // One clip of at most 30 s of 16 kHz mono samples. The error is the display
  // text of the binding's error (what the parent receives in a Failed reply).
  virtual std::expected<lirra::Transcript, std::string> transcribe(
      std::span<const float> pcm, const lirra::TranscribeOptions& options) = 0;
};

// Resolves the weight archive and loads the speech model once, at start-up.
// The error is the display text of the load failure (sent as Unavailable).
using TranscriberLoader =
    std::function<std::expected<std::unique_ptr<Transcriber>, std::string>()>;

}  // namespace orrin::worker
