#include "engine/api/transcribe.hpp"

#include <chrono>

#include "engine/compute/frontend/frontend.hpp"

namespace quenta {
namespace {

constexpr float kSpeechGateDb = 5.0f;

}  // namespace

std::expected<TranscribeRun, std::string> run_transcription(SpeechModel& model, const float* samples,
                                                            std::size_t count, std::int32_t /*language*/,
                                                            std::string_view /*keywords*/,
                                                            bool /*word_timestamps*/) {
  [[maybe_unused]] const auto t0 = std::chrono::steady_clock::now();
  compute_features(model.front_end, samples, count, model.features, model.kernels.parallel);
  TranscribeRun run;
  if (speech_dynamic_range(model.features) < kSpeechGateDb) return run;  // silent: nothing to decode
  // The encoder and the decoding loop are not part of this build yet.
  return std::unexpected(std::string("speech decoding is not available in this engine build"));
}

}  // namespace quenta
