#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tokenizer/tokenizer.hpp"

namespace quenta {

// A prefix tree over the token ids of the caller's keywords, with failure
// links, through which the beam search favours hypotheses that spell one.
struct KeywordTrie {
  struct Node {
    std::vector<std::pair<std::int32_t, std::int32_t>> children;  // (token id, node), sorted by token id
    std::int32_t failure = 0;
    std::int32_t depth = 0;
    bool terminal = false;  // some keyword form ends here
    // A first-level node of a form without a leading space: only a
    // hypothesis with no tokens yet may enter it, and no failure link leads to it.
    bool start_only = false;
  };
  std::vector<Node> nodes;  // node 0 is the root; never empty
};

// Keywords are the lines of `keywords` (line feeds split them; spaces and tabs
// around a line are dropped, carriage returns kept). Each keyword enters as
// itself, lower-cased and title-cased, each with and without a leading space.
// Empty text gives a root alone.
KeywordTrie build_keyword_trie(const Tokenizer& tokenizer, std::string_view keywords);

// The transcript of the chosen token ids.
std::string transcript_text(const Tokenizer& tokenizer, std::span<const std::int32_t> ids);

}  // namespace quenta
