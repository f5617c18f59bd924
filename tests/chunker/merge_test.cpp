#include <gtest/gtest.h>

#include "app/chunker/merge.hpp"

namespace orrin::chunker {
namespace {

worker::ChunkText transcript(std::string text, std::vector<std::tuple<std::string, float, float>> words) {
  worker::ChunkText chunk;
  chunk.text = std::move(text);
  for (const auto& [word, start, end] : words) chunk.words.push_back({word, start, end, std::nullopt});
  return chunk;
}

TEST(ChunkerMerge, WholeTexts) {
  EXPECT_EQ(merge({}), "");
  // One result keeps its text even when its words say otherwise.
  const ChunkResult one[] = {{transcript("  Hello there. ", {{"hullo", 0.0f, 0.5f}}), {0, 16000, 16000, false}}};
  EXPECT_EQ(merge(one), "Hello there.");
  // Blank pieces leave no double spaces.
  const ChunkResult blanks[] = {
      {transcript(" first ", {}), {0, 288800, 288800, false}},
      {transcript("  ", {}), {288800, 577600, 577600, false}},
      {transcript("", {}), {577600, 866400, 866400, false}},
      {transcript("last", {{"last", 1.0f, 1.5f}}), {866400, 900000, 900000, false}},
  };
  EXPECT_EQ(merge(blanks), "first last");
}

TEST(ChunkerMerge, AWordInAnOverlapIsCountedOnce) {
  // Pieces [0, 18.75 s) and [17.25 s, 30 s): the boundary is at 18.0 s. Each
  // piece hears the shared word in its own spelling, to show whose it is.
  const ChunkSpan first{0, 300000, 276000, true};
  const ChunkSpan second{276000, 480000, 480000, false};
  struct Case {
    float absolute_start;  // of the shared word, 0.5 s long
    std::string merged;
  };
  const Case cases[] = {
      {17.25f, "one sharedA two three"},  // midpoint 17.5 s: the earlier piece's
      {17.75f, "one sharedB two three"},  // midpoint exactly at the boundary: the later piece's
      {18.0f, "one sharedB two three"},   // midpoint 18.25 s: the later piece's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.absolute_start);
    const float in_first = c.absolute_start;
    const float in_second = c.absolute_start - 17.25f;
    const ChunkResult results[] = {
        {transcript("one sharedA two", {{"one", 1.0f, 1.5f}, {" sharedA ", in_first, in_first + 0.5f},
                                        {"two", 18.5f, 18.7f}}),
         first},
        {transcript("sharedB two three", {{"sharedB", in_second, in_second + 0.5f}, {"two", 1.25f, 1.45f},
                                          {"three", 5.0f, 5.5f}}),
         second},
    };
    EXPECT_EQ(merge(results), c.merged);
  }
}

TEST(ChunkerMerge, OverlappingPieceWithoutWordsKeepsItsText) {
  const ChunkResult results[] = {
      {transcript("music", {}), {0, 288800, 264800, true}},
      {transcript("after", {{"after", 3.0f, 3.5f}}), {264800, 400000, 400000, false}},
  };
  EXPECT_EQ(merge(results), "music after");
}

}  // namespace
}  // namespace orrin::chunker
