#include "engine/word_timing/alignment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/word_timing/word_timing.hpp"

namespace quenta {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;
using ::testing::FloatNear;

// Two heads, three positions, two frames (position, head, frame): frame 0
// rises in both heads (by 1 and by 2), frame 1 is flat.
TEST(Alignment, StandardisesEachHeadAndFrameOverThePositions) {
  const std::vector<float> attention = {0, 3, 0, 1,  //
                                        1, 3, 2, 1,  //
                                        2, 3, 4, 1};
  const float z = std::sqrt(1.5f);  // (v - mean) / population deviation of 0, 1, 2
  EXPECT_THAT(alignment_matrix(attention, 3, 2), Pointwise(FloatNear(1e-6f), std::vector<float>{-z, 0, 0, 0, z, 0}));
}

// Cost of a cell is minus its alignment; rows 1 ... Q - 2 take part.
// `path` lists, per row, the frames given +1; every other cell is -1.
std::vector<float> marked(int positions, int frames, const std::vector<std::vector<int>>& path) {
  std::vector<float> x(static_cast<std::size_t>(positions * frames), -1.0f);
  for (std::size_t row = 0; row < path.size(); ++row)
    for (int f : path[row]) x[row * static_cast<std::size_t>(frames) + static_cast<std::size_t>(f)] = 1.0f;
  return x;
}

TEST(Alignment, DtwFollowsTheStrongestPath) {
  EXPECT_THAT(dtw_start_frames(marked(5, 6, {{}, {0, 1}, {2, 3}, {4, 5}, {0, 1, 2, 3, 4, 5}}), 5, 6),
              ElementsAre(0, 2, 4))
      << "the first and the last position take no part";
  EXPECT_THAT(dtw_start_frames(marked(5, 2, {{}, {0}, {1}, {1}, {}}), 5, 2), ElementsAre(0, 1, 1))
      << "more rows than frames: rows share a frame";

  // Equal costs: ties go to the later choice (left before up before
  // diagonal), so the path runs along the last row and up the first column.
  EXPECT_THAT(dtw_start_frames(std::vector<float>(5 * 6, 0.0f), 5, 6), ElementsAre(0, 0, 0));
  EXPECT_THAT(dtw_start_frames(marked(5, 6, {{}, {0, 1}, {1, 2, 3}, {3, 4, 5}, {}}), 5, 6), ElementsAre(0, 1, 3))
      << "a frame both rows like goes to the later row";
  EXPECT_TRUE(dtw_start_frames(std::vector<float>(2 * 6, 0.0f), 2, 6).empty());
  EXPECT_TRUE(dtw_start_frames({}, 5, 0).empty());
}

TEST(Alignment, PeakFrameSumsTheHeads) {
  // Two positions, two heads, three frames.
  const std::vector<float> attention = {0.1f, 0.8f, 0.1f, 0.5f, 0.0f, 0.5f,  //
                                        0.5f, 0.0f, 0.5f, 0.5f, 0.0f, 0.5f};
  EXPECT_EQ(peak_frame(attention, 2, 3, 0), 1);
  EXPECT_EQ(peak_frame(attention, 2, 3, 1), 0) << "first on ties";
  EXPECT_EQ(peak_frame(attention, 2, 3, 2), -1) << "a position that was not run";
}

// With fewer rows than tokens (the position limit cut the pass short), the
// later tokens and the end prediction take the last row's time.
TEST(Alignment, TokensBeyondTheRowsTakeTheLastRowsTime) {
  EXPECT_THAT(token_times({3, 5, 7}, 4, 0.04), Pointwise(::testing::DoubleNear(1e-12),
                                                         std::vector<double>{0.12, 0.2, 0.28, 0.28, 0.28}));
  EXPECT_THAT(token_times({}, 2, 0.04), ElementsAreArray({0.0, 0.0, 0.0}));
}

}  // namespace
}  // namespace quenta
