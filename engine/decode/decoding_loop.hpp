#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/api/transcribe_result.hpp"
#include "engine/keyword_trie/keyword_trie.hpp"
#include "engine/model/speech_model.hpp"

namespace quenta {

inline constexpr std::int32_t kBeamWidth = 5;

// The beam search over one clip's encoder output (frames x d): detects the
// language when `language` is -1, favours keyword spellings through the trie,
// and fills the result's tokens, language, step count and timings. With
// `word_timing`, the chosen tokens are then timed. Fails only when a
// hypothesis cannot get its cache block.
[[nodiscard]] std::expected<void, std::string> decode(TranscribeResult& result, SpeechModel& model,
                                                      std::span<const float> encoder_output, std::int32_t frames,
                                                      std::int32_t language, const KeywordTrie& trie,
                                                      bool word_timing);

// When the last 4p tokens of x are four copies of one p-token unit (p = 1 ...
// 8, the first match deciding), the length to keep (one copy left); else 0.
std::size_t repetition_cut(std::span<const std::int32_t> x);

}  // namespace quenta
