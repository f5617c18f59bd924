#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/api/transcribe_result.hpp"
#include "engine/keyword_trie/keyword_trie.hpp"
#include "engine/model/speech_model.hpp"

namespace quenta {

// The beam search over one clip's encoder output (frames x d): detects the
// language when `language` is -1, favours keyword spellings through the trie,
// and fills the result's tokens, language, step count and timings. With
// `word_timing`, the chosen tokens are then timed. Fails only when a
// hypothesis cannot get its cache block.
[[nodiscard]] std::expected<void, std::string> decode(TranscribeResult& result, SpeechModel& model,
                                                      std::span<const float> encoder_output, std::int32_t frames,
                                                      std::int32_t language, const KeywordTrie& trie,
                                                      bool word_timing);

}  // namespace quenta
