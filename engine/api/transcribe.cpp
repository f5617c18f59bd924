#include "engine/api/transcribe.hpp"

#include <chrono>

#include "engine/compute/encoder/encoder.hpp"
#include "engine/compute/frontend/frontend.hpp"
#include "engine/decode/decoding_loop.hpp"
#include "engine/keyword_trie/keyword_trie.hpp"

namespace quenta {
namespace {

constexpr float kSpeechGateDb = 5.0f;

using Clock = std::chrono::steady_clock;

}  // namespace

std::expected<TranscribeRun, std::string> run_transcription(SpeechModel& model, const float* samples,
                                                            std::size_t count, std::int32_t language,
                                                            std::string_view keywords, bool word_timestamps) {
  const auto t0 = Clock::now();
  compute_features(model.front_end, samples, count, model.features, model.kernels.parallel);
  TranscribeRun run;
  if (speech_dynamic_range(model.features) < kSpeechGateDb) return run;  // silent: nothing to decode
  const std::span<const float> encoded = encode(model);
  const auto t1 = Clock::now();
  const KeywordTrie trie = build_keyword_trie(model.tokenizer, keywords);
  const std::int32_t frames = model.encoder_work.length;
  if (auto decoded = decode(run.result, model, encoded, frames, language, trie, word_timestamps); !decoded)
    return std::unexpected(decoded.error());
  const double encode_seconds =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) * 1e-9;
  run.ttft_ms = (encode_seconds + run.result.first_token_seconds) * 1000.0;
  return run;
}

}  // namespace quenta
