#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/decode/candidates.hpp"

namespace quenta {

inline constexpr std::int32_t kBeamWidth = 5;

// The hypotheses that have finished so far and the best of them.
struct Finished {
  std::int32_t count = 0;
  double best = -1e30;                // best length-normalised score
  std::vector<std::int32_t> tokens;   // the best one's tokens
  std::int32_t parent = -1;           // the best one's parent, an index in the beam it finished from
  bool ended = false;                 // the best one chose the end token (its tokens are its parent's)
};

// Walks the candidates, best first, into the next beam of at most five: the
// end token finishes a hypothesis with its parent's tokens, a repetition loop
// finishes it cut, and so does reaching `limit` - 1 tokens. Of the first five
// finished hypotheses the one with the strictly best score per token wins.
std::vector<Hypothesis> next_beam(std::span<const Hypothesis> beam, std::span<const Candidate> sorted,
                                  std::int32_t end_id, std::size_t limit, Finished& finished);

// When the last 4p tokens of x are four copies of one p-token unit (p = 1 ...
// 8, the first match deciding), the length to keep (one copy left); else 0.
std::size_t repetition_cut(std::span<const std::int32_t> x);

}  // namespace quenta
