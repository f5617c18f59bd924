#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/api/transcribe_result.hpp"
#include "engine/model/speech_model.hpp"

namespace quenta {

struct TranscribeRun {
  TranscribeResult result;
  double ttft_ms = 0.0;
};

// Features, speech gate and, for a clip with speech, the decoding pipeline.
// Arguments are already checked; a failure carries the last-error text.
std::expected<TranscribeRun, std::string> run_transcription(SpeechModel& model, const float* samples,
                                                            std::size_t count, std::int32_t language,
                                                            std::string_view keywords, bool word_timestamps);

}  // namespace quenta
