#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/transcribe_result.hpp"

namespace quenta {

// The punctuation sets of word grouping, each one UTF-8 string; a text
// belongs to a set when it occurs in it as a contiguous run of bytes.
inline constexpr std::string_view kAsciiPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
inline constexpr std::string_view kSentenceEnds = ".\u3002!\uFF01?\uFF1F";
inline constexpr std::string_view kLeadingMarks = "\"'\u201C\u00BF([{-";
inline constexpr std::string_view kTrailingMarks = "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";

inline bool in_set(std::string_view set, std::string_view text) { return set.find(text) != std::string_view::npos; }

// Words from timed tokens: `texts` holds the n token texts (spaces as
// spaces), `times` n + 1 times in seconds (the last one that of the end
// prediction), `probabilities` the n token probabilities. Punctuation joins
// its neighbours, over-long words at sentence ends and an over-long first word
// are shortened, and the first word never starts before `first_start_floor`.
std::vector<WordTiming> group_words(std::span<const std::string> texts, std::span<const double> times,
                                    std::span<const float> probabilities, double first_start_floor);

}  // namespace quenta
