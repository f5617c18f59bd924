#include "engine/word_timing/word_grouping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenta {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAreArray;

struct Word {
  std::string text;
  double start, end;
};

std::vector<WordTiming> group(const std::vector<std::string>& texts, std::vector<double> times = {},
                              double floor = -1.0) {
  if (times.empty())
    for (std::size_t k = 0; k <= texts.size(); ++k) times.push_back(0.1 * static_cast<double>(k));
  const std::vector<float> probabilities(texts.size(), 1.0f);
  return group_words(texts, times, probabilities, floor);
}

std::vector<std::string> texts_of(const std::vector<WordTiming>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

void expect_words(const std::vector<WordTiming>& got, const std::vector<Word>& expected) {
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(texts_of(got));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].text, expected[i].text);
    EXPECT_THAT(got[i].start, DoubleNear(expected[i].start, 1e-9)) << got[i].text;
    EXPECT_THAT(got[i].end, DoubleNear(expected[i].end, 1e-9)) << got[i].text;
  }
}

TEST(WordGrouping, PunctuationJoinsItsNeighbours) {
  struct Case {
    std::vector<std::string> tokens;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {{" don", "'", "t"}, {"don't"}},  // the apostrophe is followed by a token without a space
      {{" Hello", ".", " World"}, {"Hello.", "World"}},
      {{" (", "hello"}, {"(hello"}},
      {{" (", " hello"}, {"(", "hello"}},
      {{" say", " (", "hello", ")", "."}, {"say", "(hello)."}},
      {{" one", ",", " two", "?!"}, {"one,", "two?!"}},
      {{" \xC2\xBF", "Qu", "\xC3", "\xA9", "?"}, {"\xC2\xBFQu\xC3\xA9?"}},  // split UTF-8 bytes rejoin
      {{" a", " ", " b"}, {"a", "b"}},    // a bare space is punctuation, and is trimmed away
      {{" a", "", "b"}, {"ab"}},          // a control token's empty text
      {{"", ""}, {}},
  };
  for (const Case& c : cases)
    EXPECT_THAT(texts_of(group(c.tokens)), ElementsAreArray(c.words)) << ::testing::PrintToString(c.tokens);
}

// Full stops before a spaced word are words of their own; a lone opening
// mark before them hands its text to the first, which keeps its own times,
// and the others join it.
TEST(WordGrouping, LeadingMarkJoinsTheFollowingWord) {
  expect_words(group({" a", " (", ".", ".", ".", " b"}), {{"a", 0.0, 0.1}, {"(...", 0.2, 0.3}, {"b", 0.5, 0.6}});
}

TEST(WordGrouping, ProbabilityIsTheMeanOverTheWordsTokens) {
  const std::vector<std::string> texts = {" a", "b", " c", ".", " d"};
  const std::vector<double> times = {0, 0.1, 0.2, 0.3, 0.4, 0.5};
  const std::vector<float> p = {0.5f, 1.0f, 0.25f, 0.75f, 0.1f};
  const auto words = group_words(texts, times, p, -1.0);
  ASSERT_EQ(texts_of(words), (std::vector<std::string>{"ab", "c.", "d"}));
  EXPECT_THAT(words[0].probability, DoubleNear(0.75, 1e-7));
  EXPECT_THAT(words[1].probability, DoubleNear(0.25, 1e-7)) << "the full stop became a word of its own first";
  EXPECT_THAT(words[2].probability, DoubleNear(0.1, 1e-7));
}

// Word end = start of the next word's first token; the last word ends at the
// end prediction's time. Times are rounded to 10 ms, half away from zero.
TEST(WordGrouping, TimesComeFromFirstTokensAndAreRounded) {
  expect_words(group({" a", "b", " c"}, {0.0, 0.05, 0.125, 0.1349}), {{"ab", 0.0, 0.13}, {"c", 0.13, 0.13}});
  // Without attention every time is 0.
  expect_words(group({" a", " b"}, {0, 0, 0}, -0.04), {{"a", 0, 0}, {"b", 0, 0}});
}

// Durations .2 .2 .1 2.0 .1 .2: median .2, so a word may last .4. The long
// word after a full stop starts .4 before its end; the short word after the
// second full stop keeps its start.
TEST(WordGrouping, OverLongWordAfterASentenceEndIsShortened) {
  const auto words = group({" a", " b", ".", " c", ".", " d"}, {0, 0.2, 0.4, 0.5, 2.5, 2.6, 2.8});
  expect_words(words, {{"a", 0, 0.2}, {"b.", 0.2, 0.4}, {"c.", 2.1, 2.5}, {"d", 2.6, 2.8}});
}

TEST(WordGrouping, OverLongFirstWord) {
  struct Case {
    const char* name;
    std::vector<double> times;
    double floor;
    std::vector<Word> words;
  };
  // Six words, the first one long; the others last .2 unless named.
  const std::vector<std::string> tokens = {" a", " b", " c", " d", " e", " f"};
  const std::vector<Case> cases = {
      {"starts .4 before its end", {0, 3.0, 3.2, 3.4, 3.6, 3.8, 4.0}, -1.0,
       {{"a", 2.6, 3.0}, {"b", 3.0, 3.2}, {"c", 3.2, 3.4}, {"d", 3.4, 3.6}, {"e", 3.6, 3.8}, {"f", 3.8, 4.0}}},
      {"not before the attention floor", {0, 3.0, 3.2, 3.4, 3.6, 3.8, 4.0}, 2.8,
       {{"a", 2.8, 3.0}, {"b", 3.0, 3.2}, {"c", 3.2, 3.4}, {"d", 3.4, 3.6}, {"e", 3.6, 3.8}, {"f", 3.8, 4.0}}},
      {"a floor past its end", {0, 3.0, 3.2, 3.4, 3.6, 3.8, 4.0}, 3.5,
       {{"a", 3.0, 3.0}, {"b", 3.0, 3.2}, {"c", 3.2, 3.4}, {"d", 3.4, 3.6}, {"e", 3.6, 3.8}, {"f", 3.8, 4.0}}},
      {"a long second word moves the boundary", {0, 3.0, 5.0, 5.2, 5.4, 5.6, 5.8}, -1.0,
       {{"a", 4.2, 4.6}, {"b", 4.6, 5.0}, {"c", 5.0, 5.2}, {"d", 5.2, 5.4}, {"e", 5.4, 5.6}, {"f", 5.6, 5.8}}},
      {"short enough", {0, 0.7, 0.9, 1.1, 1.3, 1.5, 1.7}, 0.1,
       {{"a", 0.1, 0.7}, {"b", 0.7, 0.9}, {"c", 0.9, 1.1}, {"d", 1.1, 1.3}, {"e", 1.3, 1.5}, {"f", 1.5, 1.7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_words(group(tokens, c.times, c.floor), c.words);
  }
}

// One word: nothing at sentence ends; its duration is the median, so only
// the attention floor moves it.
TEST(WordGrouping, SingleWord) {
  expect_words(group({" hello", "."}, {0, 1.5, 1.6}, 0.5), {{"hello.", 0.5, 1.5}});
  expect_words(group({" hello"}, {0.3, 1.5}, -0.04), {{"hello", 0.3, 1.5}});
}

}  // namespace
}  // namespace quenta
