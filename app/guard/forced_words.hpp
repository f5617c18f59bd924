#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/worker/chunk_text.hpp"

namespace orrin::guard {

// The normalised forms of the keywords worth guarding: single words (no white
// space inside) of at least 4 letters and digits, in keyword order.
std::vector<std::string> guard_keys(const std::vector<std::string>& keywords);

// Whether biasing seems to have pushed a key into a longer word: some part of
// the word between "-" and "/" strictly contains a key, and is not just the
// key with a plural "s" or "es".
bool looks_forced(std::string_view word, const std::vector<std::string>& keys);

// The indices of the words that look forced and came out with a probability
// strictly below the threshold.
std::vector<std::size_t> forced_words(const worker::ChunkText& chunk, const std::vector<std::string>& keys,
                                      float threshold);

}  // namespace orrin::guard
