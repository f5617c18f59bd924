#include <gtest/gtest.h>

#include "app/chunker/split.hpp"

namespace orrin::chunker {
namespace {

constexpr std::size_t kSecond = 16000;

// A steady tone-like signal: every window has the same root mean square.
std::vector<float> loud(std::size_t n, float level = 0.5f) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = (i % 2 == 0) ? level : -level;
  return samples;
}

TEST(ChunkerSplit, ShortRecordings) {
  EXPECT_TRUE(split({}).empty());
  EXPECT_EQ(next_span(std::vector<float>(10), 10), std::nullopt);
  const std::vector<float> exactly(448000);
  EXPECT_EQ(split(exactly), (std::vector<ChunkSpan>{{0, 448000, 448000, false}}));
  // One sample more is searched: silence everywhere, so the first window wins.
  const std::vector<float> one_more(448001);
  EXPECT_EQ(split(one_more), (std::vector<ChunkSpan>{{0, 288800, 288800, false}, {288800, 448001, 448001, false}}));
}

TEST(ChunkerSplit, SixtySecondsOfSilenceAreCutAt18Point05Seconds) {
  const std::vector<float> silence(60 * kSecond);
  EXPECT_EQ(split(silence), (std::vector<ChunkSpan>{
                                {0, 288800, 288800, false},
                                {288800, 577600, 577600, false},
                                {577600, 960000, 960000, false},
                            }));
}

TEST(ChunkerSplit, WithoutAQuietWindowThePiecesOverlapByOneAndAHalfSeconds) {
  const auto samples = loud(60 * kSecond);
  const auto spans = split(samples);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], (ChunkSpan{0, 288800, 264800, true}));
  EXPECT_EQ(spans[1], (ChunkSpan{264800, 553600, 529600, true}));
  EXPECT_EQ(spans[2], (ChunkSpan{529600, 960000, 960000, false}));
}

TEST(ChunkerSplit, CutsInTheQuietestWindow) {
  const std::size_t start = 5 * kSecond;
  auto samples = loud(start + 40 * kSecond);
  // Quieter but not quiet at 20 s, silent at 25 s and again at 27 s: the
  // first silent window wins; without them the quieter one, with overlap.
  const auto fill = [&](std::size_t at, float value) {
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(start + at), 1600, value);
  };
  fill(320000, 0.05f);
  auto span = next_span(samples, start);
  EXPECT_EQ(span, (ChunkSpan{start, start + 320800, start + 296800, true}));
  fill(400000, 0.0f);
  fill(432000, 0.0f);
  span = next_span(samples, start);
  EXPECT_EQ(span, (ChunkSpan{start, start + 400800, start + 400800, false}));
  // A window that starts half a hop off is seen only in part by its neighbours.
  fill(320000, 0.5f);
  fill(400000, 0.5f);
  fill(432000, 0.5f);
  std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(start + 360400), 1600, 0.0f);
  span = next_span(samples, start);
  EXPECT_EQ(span->end, start + 360800);
  EXPECT_TRUE(span->overlaps);
  // Nothing past 28 s is a candidate: the last window ends at start + 447200.
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(start + 447200), samples.end(), 0.0f);
  span = next_span(samples, start);
  EXPECT_EQ(span->end, start + 360800);
}

TEST(ChunkerSplit, EveryPieceFitsTheEngineAndTheyCoverTheRecording) {
  for (const std::size_t n : {448001u, 600000u, 736801u, 2000000u}) {
    const auto samples = loud(n);
    const auto spans = split(samples);
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().start, 0u);
    EXPECT_EQ(spans.back().end, n);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_LE(spans[i].end - spans[i].start, 448000u);
      if (i + 1 < spans.size()) {
        EXPECT_EQ(spans[i + 1].start, spans[i].next_start);
      }
    }
  }
}

}  // namespace
}  // namespace orrin::chunker
