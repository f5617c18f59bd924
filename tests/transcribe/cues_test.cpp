// Subtitle cues: at most 7 s and two lines of 42 characters, cut only between
// words, new at pauses and sentence ends, never overlapping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/transcribe/cues.hpp"
#include "text/utf8.hpp"

namespace orrin::transcribe {
namespace {

worker::Word word(std::string text, double start, double end) {
  return {std::move(text), static_cast<float>(start), static_cast<float>(end), worker::Probability{0.9f}};
}

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) at += utf8::decode_at(text, at)->length;
  return n;
}

TEST(Cues, StayWithinTheLimitsAndKeepEveryWordInOrder) {
  // Continuous speech without pauses or full stops: only the limits cut it.
  std::vector<worker::Word> words;
  const char* vocabulary[] = {"a", "river", "crosses", "the", "old", "übergroße", "town", "zażółć", "bridge"};
  std::string all;
  double t = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = vocabulary[(i * 7) % 9];
    const double length = 0.1 + 0.05 * (i % 5);
    words.push_back(word(text, t, t + length));
    all += (all.empty() ? "" : " ") + text;
    t += length + 0.02;
  }
  const auto cues = build_cues(words);
  std::string joined;
  double previous_end = 0;
  for (const Cue& cue : cues) {
    EXPECT_LE(cue.end - cue.start, 7.0 + 1e-6);
    EXPECT_GE(cue.start, previous_end);
    EXPECT_GE(cue.end, cue.start);
    previous_end = cue.end;
    ASSERT_GE(cue.lines.size(), 1u);
    ASSERT_LE(cue.lines.size(), 2u);
    for (const std::string& line : cue.lines) {
      EXPECT_LE(code_points(line), 42u) << line;
      EXPECT_FALSE(line.empty());
      joined += (joined.empty() ? "" : " ") + line;
    }
  }
  EXPECT_EQ(joined, all);
  EXPECT_GT(cues.size(), 10u);
}

TEST(Cues, StartAtPausesAndAfterSentenceEnds) {
  const std::vector<worker::Word> words = {
      word("Good", 0.5, 0.8),  word("morning.", 0.8, 1.3),  // a sentence ends
      word("The", 1.4, 1.5),   word("kettle", 1.5, 1.9),    // a pause of 0.6 s follows
      word("is", 2.5, 2.6),    word("on", 2.6, 2.9),
  };
  const auto cues = build_cues(words);
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].lines, std::vector<std::string>{"Good morning."});
  EXPECT_FLOAT_EQ(static_cast<float>(cues[0].start), 0.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(cues[0].end), 1.3f);
  EXPECT_FLOAT_EQ(static_cast<float>(cues[1].start), 1.4f);
  EXPECT_EQ(cues[1].lines, std::vector<std::string>{"The kettle"});
  EXPECT_FLOAT_EQ(static_cast<float>(cues[2].start), 2.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(cues[2].end), 2.9f);
}

TEST(Cues, LongWordsBlankWordsAndTimesThatStepBack) {
  const std::string long_word(50, 'x');
  const std::vector<worker::Word> words = {
      word("before", 0.0, 0.4), word(long_word, 0.4, 1.0), word("  ", 1.0, 1.1),
      word("after.", 1.0, 1.5),
      // Where two pieces meet, a word can begin before the last one ended.
      word("next", 1.2, 1.6),
  };
  const auto cues = build_cues(words);
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_THAT(cues[0].lines, testing::ElementsAre("before", long_word));
  EXPECT_THAT(cues[1].lines, testing::ElementsAre("after."));
  EXPECT_GE(cues[2].start, cues[1].end);
  EXPECT_GE(cues[2].end, cues[2].start);
}

}  // namespace
}  // namespace orrin::transcribe
