// The beam search's rules on hand-made logits and tries: candidates with
// keyword bonuses, the walk into the next beam, and the repetition cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/decode/beam_walk.hpp"
#include "engine/decode/candidates.hpp"

namespace quenta {
namespace {

constexpr std::int32_t kTextTokens = 16;
constexpr std::int32_t kEnd = 2;

// Root with the keyword forms {7, 9} (spaced) and {5, 9} (unspaced: its first
// node start-only).
KeywordTrie two_token_keyword() {
  KeywordTrie t;
  t.nodes.resize(5);
  t.nodes[0].children = {{5, 3}, {7, 1}};
  t.nodes[1] = {.children = {{9, 2}}, .failure = 0, .depth = 1};
  t.nodes[2] = {.children = {}, .failure = 0, .depth = 2, .terminal = true};
  t.nodes[3] = {.children = {{9, 4}}, .failure = 0, .depth = 1, .start_only = true};
  t.nodes[4] = {.children = {}, .failure = 0, .depth = 2, .terminal = true};
  return t;
}

std::vector<Candidate> candidates_of(const Hypothesis& h, const KeywordTrie& trie, const std::vector<float>& logits) {
  CandidateMarks marks;
  CandidateList list;
  hypothesis_candidates(h, 0, trie, logits.data(), kTextTokens, marks, list);
  return list.items();
}

const Candidate* find(const std::vector<Candidate>& list, std::int32_t token) {
  const auto it = std::ranges::find(list, token, &Candidate::token);
  return it == list.end() ? nullptr : &*it;
}

TEST(BeamCandidates, SecondKeywordTokenGainsTwoAndOthersLoseTwo) {
  const KeywordTrie trie = two_token_keyword();
  std::vector<float> logits(kTextTokens, 0.0f);
  const float lse = log_sum_exp(logits.data(), kTextTokens);
  const Hypothesis inside{.sequence = 0, .node = 1, .tokens = {7}, .score = -1.0};
  const auto list = candidates_of(inside, trie, logits);
  ASSERT_NE(find(list, 9), nullptr);
  EXPECT_NEAR(find(list, 9)->score, -1.0 - lse + 2.0, 1e-9);
  EXPECT_EQ(find(list, 9)->node, 0) << "completing the keyword returns to the root";
  // Through the failure link the keyword may start again (0 = -2 * 1 + 2 * 1).
  ASSERT_NE(find(list, 7), nullptr);
  EXPECT_NEAR(find(list, 7)->score, -1.0 - lse, 1e-9);
  EXPECT_EQ(find(list, 7)->node, 1);
  // The unspaced form's first node is only for an empty hypothesis: its token
  // competes as an ordinary one here.
  ASSERT_NE(find(list, 5), nullptr);
  EXPECT_EQ(find(list, 5)->node, 0);
  // Six ordinary tokens beside the two keyword ones, each at -2.
  EXPECT_EQ(list.size(), 8u);
  for (const Candidate& c : list) {
    if (c.token != 9 && c.token != 7) {
      EXPECT_NEAR(c.score, -1.0 - lse - 2.0, 1e-9) << c.token;
    }
  }
}

TEST(BeamCandidates, EmptyHypothesisMayEnterTheUnspacedForm) {
  const KeywordTrie trie = two_token_keyword();
  std::vector<float> logits(kTextTokens, 0.0f);
  logits[3] = 10.0f;
  const auto list = candidates_of(Hypothesis{.sequence = 0, .tokens = {}}, trie, logits);
  ASSERT_NE(find(list, 5), nullptr);
  EXPECT_EQ(find(list, 5)->node, 3);
  ASSERT_NE(find(list, 7), nullptr);
  EXPECT_EQ(list.front().token, 3) << "the list is sorted, highest first";
  const float lse = log_sum_exp(logits.data(), kTextTokens);
  EXPECT_NEAR(find(list, 5)->score, 2.0 - lse, 1e-6);
}

TEST(BeamCandidates, EqualScoresKeepTheirOfferOrder) {
  CandidateList list;
  list.set_capacity(2);
  list.offer({.score = 1.0, .token = 1});
  list.offer({.score = 1.0, .token = 2});
  list.offer({.score = 1.0, .token = 3});  // not above the lowest: refused
  list.offer({.score = 2.0, .token = 4});
  ASSERT_EQ(list.items().size(), 2u);
  EXPECT_EQ(list.items()[0].token, 4);
  EXPECT_EQ(list.items()[1].token, 1);
}

TEST(BeamWalk, EndTokenFirstFinishesEmptyWithItsRawScore) {
  const std::vector<Hypothesis> beam = {Hypothesis{.sequence = 0, .tokens = {}, .score = 0.0}};
  const std::vector<Candidate> sorted = {{.score = -0.5, .parent = 0, .token = kEnd},
                                         {.score = -0.7, .parent = 0, .token = 4}};
  Finished finished;
  const auto next = next_beam(beam, sorted, kEnd, 448, finished);
  EXPECT_EQ(finished.count, 1);
  EXPECT_DOUBLE_EQ(finished.best, -0.5);
  EXPECT_TRUE(finished.tokens.empty());
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].tokens, std::vector<std::int32_t>{4});
  EXPECT_EQ(next[0].parent, 0);
}

TEST(BeamWalk, PositionLimitFinishesAtLimitLessOneTokens) {
  Hypothesis long_one{.sequence = 0, .tokens = {}};
  long_one.tokens.resize(445);
  for (std::size_t i = 0; i < long_one.tokens.size(); ++i) long_one.tokens[i] = static_cast<std::int32_t>(3 + i % 7);
  Finished finished;
  const std::vector<Candidate> one = {{.score = -1.0, .parent = 0, .token = 12}};
  EXPECT_EQ(next_beam(std::vector{long_one}, one, kEnd, 448, finished).size(), 1u) << "446 tokens go on";
  long_one.tokens.push_back(12);
  EXPECT_TRUE(next_beam(std::vector{long_one}, one, kEnd, 448, finished).empty()) << "447 tokens stop";
  EXPECT_EQ(finished.tokens.size(), 447u);
  EXPECT_FALSE(finished.ended) << "cut at the limit, not ended";
}

TEST(BeamWalk, EqualBestScoresKeepTheFirstAndOnlyFiveFinish) {
  const std::vector<Hypothesis> beam = {Hypothesis{.sequence = 0, .tokens = {4}},
                                        Hypothesis{.sequence = 1, .tokens = {5}}};
  std::vector<Candidate> sorted;
  sorted.push_back({.score = -2.0, .parent = 0, .token = kEnd});
  sorted.push_back({.score = -2.0, .parent = 1, .token = kEnd});
  for (int i = 0; i < 4; ++i) sorted.push_back({.score = -3.0, .parent = 0, .token = kEnd});
  sorted.push_back({.score = -0.1, .parent = 1, .token = kEnd});  // a sixth finisher is ignored
  Finished finished;
  EXPECT_TRUE(next_beam(beam, sorted, kEnd, 448, finished).empty());
  EXPECT_EQ(finished.count, 5);
  EXPECT_EQ(finished.tokens, std::vector<std::int32_t>{4});
  EXPECT_DOUBLE_EQ(finished.best, -2.0);
  EXPECT_EQ(finished.parent, 0) << "the best one's parent";
  EXPECT_TRUE(finished.ended);
}

TEST(BeamWalk, NextBeamHoldsAtMostFive) {
  const std::vector<Hypothesis> beam = {Hypothesis{.sequence = 0, .tokens = {}}};
  std::vector<Candidate> sorted;
  for (int t = 3; t < 12; ++t) sorted.push_back({.score = -static_cast<double>(t), .parent = 0, .token = t});
  Finished finished;
  const auto next = next_beam(beam, sorted, kEnd, 448, finished);
  ASSERT_EQ(next.size(), 5u);
  EXPECT_EQ(next.back().tokens, std::vector<std::int32_t>{7});
}

TEST(RepetitionCut, FourCopiesOfAUnitLeaveOne) {
  const struct {
    std::vector<std::int32_t> tokens;
    std::size_t keep;
  } cases[] = {
      {{9, 1, 2, 1, 2, 1, 2, 1, 2}, 3},           // a b a b a b a b: the last six go
      {{9, 3, 3, 3, 3}, 2},                       // a a a a: the last three go
      {{3, 3, 3}, 0},                             // too short
      {{1, 2, 1, 2, 1, 2}, 0},                    // three copies only
      {{4, 4, 4, 4, 4, 4, 4, 4}, 5},              // period 1 decides before 2 and 4
  };
  for (const auto& c : cases) EXPECT_EQ(repetition_cut(c.tokens), c.keep);
  std::vector<std::int32_t> period(8), nine(9);
  for (std::int32_t i = 0; i < 8; ++i) period[static_cast<std::size_t>(i)] = 10 + i;
  for (std::int32_t i = 0; i < 9; ++i) nine[static_cast<std::size_t>(i)] = 10 + i;
  std::vector<std::int32_t> eight_four, nine_four;
  for (int copy = 0; copy < 4; ++copy) {
    eight_four.insert(eight_four.end(), period.begin(), period.end());
    nine_four.insert(nine_four.end(), nine.begin(), nine.end());
  }
  EXPECT_EQ(repetition_cut(eight_four), 8u);
  EXPECT_EQ(repetition_cut(nine_four), 0u) << "a period of 9 is not looked for";
}

}  // namespace
}  // namespace quenta
