#include "engine/decode/beam_walk.hpp"

#include <algorithm>

namespace quenta {

std::vector<Hypothesis> next_beam(std::span<const Hypothesis> beam, std::span<const Candidate> sorted,
                                  std::int32_t end_id, std::size_t limit, Finished& finished) {
  std::vector<Hypothesis> next;
  for (const Candidate& c : sorted) {
    if (next.size() >= static_cast<std::size_t>(kBeamWidth)) break;
    const Hypothesis& parent = beam[static_cast<std::size_t>(c.parent)];
    std::vector<std::int32_t> tokens = parent.tokens;
    std::size_t counted = tokens.size();  // the end token is not counted
    bool done = false;
    if (c.token == end_id) {
      done = true;
    } else {
      tokens.push_back(c.token);
      counted = tokens.size();  // before any cut
      if (const std::size_t keep = repetition_cut(tokens); keep != 0) {
        tokens.resize(keep);
        done = true;
      } else if (tokens.size() + 1 >= limit) {
        done = true;
      }
    }
    if (!done) {
      next.push_back({.sequence = -1, .node = c.node, .tokens = std::move(tokens), .score = c.score,
                      .parent = c.parent});
      continue;
    }
    if (finished.count >= kBeamWidth) continue;
    const double normalised = c.score / static_cast<double>(std::max<std::size_t>(counted, 1));
    if (normalised > finished.best) {
      finished.best = normalised;
      finished.tokens = std::move(tokens);
      finished.parent = c.parent;
      finished.ended = c.token == end_id;
    }
    ++finished.count;
  }
  return next;
}

std::size_t repetition_cut(std::span<const std::int32_t> x) {
  const std::size_t n = x.size();
  for (std::size_t p = 1; p <= 8; ++p) {
    if (n < 4 * p) continue;
    bool loops = true;
    for (std::size_t k = n - 3 * p; k < n && loops; ++k) loops = x[k - p] == x[k];
    if (loops) return n - 3 * p;
  }
  return 0;
}

}  // namespace quenta
