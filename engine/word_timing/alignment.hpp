#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quenta {

// The cross-attention of `positions` decoder positions over `frames` encoder
// frames, laid out position by position, each position holding heads x
// frames weights (head-major).

// Per head and frame, the weights standardised over the positions, then
// averaged over the heads: positions x frames values.
std::vector<float> alignment_matrix(std::span<const float> attention, std::int32_t positions, std::int32_t frames);

// Dynamic time warping of rows 1 ... positions - 2 of the alignment matrix
// against the frames, at the least summed negative alignment; the result
// holds, per row, the first frame its path visits (row r at index r - 1).
std::vector<std::int32_t> dtw_start_frames(std::span<const float> alignment, std::int32_t positions,
                                           std::int32_t frames);

// The frame that position `row` attends to most, summed over the heads
// (the first one on ties).
std::int32_t peak_frame(std::span<const float> attention, std::int32_t positions, std::int32_t frames,
                        std::int32_t row);

}  // namespace quenta
