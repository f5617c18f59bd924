#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace quenta
