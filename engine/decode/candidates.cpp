#include "engine/decode/candidates.hpp"

#include <algorithm>
#include <cmath>

namespace quenta {

float log_sum_exp(const float* logits, std::int32_t count) {
  float largest = logits[0];
  for (std::int32_t u = 1; u < count; ++u) largest = std::max(largest, logits[u]);
  float sum = 0.0f;
  for (std::int32_t u = 0; u < count; ++u) sum += std::exp(logits[u] - largest);
  return largest + std::log(sum);
}

void hypothesis_candidates(const Hypothesis& h, std::int32_t index, const KeywordTrie& trie, const float* logits,
                           std::int32_t text_tokens, CandidateMarks& marks, CandidateList& list) {
  std::vector<unsigned char>& added = marks.added;
  std::vector<std::int32_t>& marked = marks.marked;
  if (added.size() != static_cast<std::size_t>(text_tokens)) added.assign(static_cast<std::size_t>(text_tokens), 0);
  list.clear();
  list.set_capacity(static_cast<std::size_t>(text_tokens));
  const auto& nodes = trie.nodes;
  const std::int32_t depth = nodes[static_cast<std::size_t>(h.node)].depth;
  std::size_t keyword_count = 0;
  for (std::int32_t v = h.node;; v = nodes[static_cast<std::size_t>(v)].failure) {
    for (const auto& [token, child] : nodes[static_cast<std::size_t>(v)].children) {
      const auto& z = nodes[static_cast<std::size_t>(child)];
      if (token < 0 || token >= static_cast<std::int32_t>(added.size()) || added[static_cast<std::size_t>(token)])
        continue;
      if (!h.tokens.empty() && z.start_only) continue;
      list.offer({.score = static_cast<double>(logits[token]) - 2.0 * depth + 2.0 * z.depth,
                  .parent = index,
                  .token = token,
                  .node = z.terminal ? 0 : child});
      added[static_cast<std::size_t>(token)] = 1;
      marked.push_back(token);
      ++keyword_count;
    }
    if (v == 0) break;
  }
  list.set_capacity(6 + keyword_count);
  for (std::int32_t u = 0; u < text_tokens; ++u) {
    if (added[static_cast<std::size_t>(u)]) continue;
    list.offer({.score = static_cast<double>(logits[u]) - 2.0 * depth, .parent = index, .token = u, .node = 0});
  }
  for (std::int32_t t : marked) added[static_cast<std::size_t>(t)] = 0;
  marked.clear();
  const double shift = h.score - static_cast<double>(log_sum_exp(logits, text_tokens));
  for (Candidate& c : list.items()) c.score += shift;
}

}  // namespace quenta
