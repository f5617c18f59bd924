#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/keyword_trie/keyword_trie.hpp"

namespace quenta {

struct Candidate {
  double score = 0.0;
  std::int32_t parent = 0;  // index in the current beam
  std::int32_t token = 0;
  std::int32_t node = 0;    // trie node after the token
};

// A list kept sorted by score, highest first, of at most `capacity`
// candidates: an offer enters when there is room or it beats the lowest; it
// goes after every entry with an equal or higher score.
class CandidateList {
 public:
  void set_capacity(std::size_t capacity) {
    capacity_ = capacity;
    if (items_.size() > capacity_) items_.resize(capacity_);
  }
  void offer(const Candidate& c) {
    if (items_.size() >= capacity_ && (items_.empty() || !(c.score > items_.back().score))) return;
    auto at = items_.begin();
    while (at != items_.end() && at->score >= c.score) ++at;
    items_.insert(at, c);
    if (items_.size() > capacity_) items_.pop_back();
  }
  void clear() { items_.clear(); }
  std::vector<Candidate>& items() { return items_; }

 private:
  std::vector<Candidate> items_;
  std::size_t capacity_ = 0;
};

// One beam entry: its sequence, trie node, tokens (without the start and
// language tokens) and score.
struct Hypothesis {
  std::int32_t sequence = -1;
  std::int32_t node = 0;
  std::vector<std::int32_t> tokens;
  double score = 0.0;
  std::int32_t parent = -1;
};

// ln of the sum of exp over `count` logits, in single precision.
float log_sum_exp(const float* logits, std::int32_t count);

// Scratch of hypothesis_candidates, kept between calls: a mark per text token.
struct CandidateMarks {
  std::vector<unsigned char> added;
  std::vector<std::int32_t> marked;
};

// The candidates of hypothesis `index`: keyword continuations through the trie
// and its failure links first (bonus 2 per level gained, penalty 2 per level
// left), then the 6 best ordinary text tokens; scores are the hypothesis's
// score plus the token's log-probability among the `text_tokens` text tokens.
void hypothesis_candidates(const Hypothesis& h, std::int32_t index, const KeywordTrie& trie, const float* logits,
                           std::int32_t text_tokens, CandidateMarks& marks, CandidateList& list);

}  // namespace quenta
