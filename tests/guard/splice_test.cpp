#include <cmath>

#include <gtest/gtest.h>

#include "app/guard/guard.hpp"
#include "app/guard/splice.hpp"

namespace orrin::guard {
namespace {

// Words one second apart from `first_start`, each with probability p.
worker::ChunkText spoken(const std::string& text, float p = 0.9f, float first_start = 0.0f) {
  worker::ChunkText chunk;
  chunk.text = text;
  std::size_t begin = 0;
  float t = first_start;
  while (begin < text.size()) {
    const std::size_t end = std::min(text.find(' ', begin), text.size());
    chunk.words.push_back({text.substr(begin, end - begin), t, t + 1.0f, worker::Probability{p}});
    t += 1.0f;
    begin = end + 1;
  }
  return chunk;
}

TEST(GuardSplice, OneForcedWordReplacedByTwo) {
  worker::ChunkText first = spoken("we met Orrinsk at noon");
  first.language = "en";
  first.words[2].confidence = worker::Probability{0.2f};
  worker::ChunkText second = spoken("We met or rinse at noon.", 0.5f, 10.0f);
  second.language = "de";

  const auto spliced = splice(first, second, {2});
  ASSERT_TRUE(spliced);
  EXPECT_EQ(spliced->stretches, 1u);
  EXPECT_EQ(spliced->chunk.text, "we met or rinse at noon");
  EXPECT_EQ(spliced->chunk.language, "en");
  ASSERT_EQ(spliced->chunk.words.size(), 6u);
  // The new words keep their own times and probabilities.
  EXPECT_EQ(spliced->chunk.words[2], (worker::Word{"or", 12.0f, 13.0f, worker::Probability{0.5f}}));
  EXPECT_EQ(spliced->chunk.words[3].text, "rinse");
  EXPECT_EQ(spliced->chunk.words[4], first.words[3]);
  ASSERT_TRUE(spliced->chunk.confidence);
  EXPECT_EQ(spliced->chunk.confidence->words, 6u);
  EXPECT_NEAR(spliced->chunk.confidence->log_sum, 4 * std::log(0.9) + 2 * std::log(0.5), 1e-6);
}

TEST(GuardSplice, GapsThatAreNotReplaced) {
  struct Case {
    const char* name;
    std::string first;
    std::size_t forced;
    std::string second;
  };
  const Case cases[] = {
      {"five words of the first in the gap", "go Orrinsk is a big one here", 1, "go tree trunks here"},
      {"no words of the second in the gap", "go Orrinsk here", 1, "go here"},
      {"five words of the second in the gap", "go Orrinsk here", 1, "go a b c d e here"},
      {"the forced word is an anchor, no gap holds it", "go Orrinsk here now", 3, "go or rinse here now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(splice(spoken(c.first), spoken(c.second), {c.forced}));
  }
}

TEST(GuardSplice, SeveralStretchesAndGapsAtTheEnds) {
  const auto first = spoken("Orrinsk said hi to Velmonty");
  const auto second = spoken("Orin's son said hi to Vel Monty");
  const auto spliced = splice(first, second, {0, 4});
  ASSERT_TRUE(spliced);
  EXPECT_EQ(spliced->stretches, 2u);
  EXPECT_EQ(spliced->chunk.text, "Orin's son said hi to Vel Monty");
}

TEST(GuardSplice, ConfidenceOnlyOverWordsThatCarryOne) {
  auto first = spoken("go Orrinsk here");
  auto second = spoken("go or rinse here");
  second.words[1].confidence.reset();
  second.words[2].confidence.reset();
  first.words[0].confidence.reset();
  first.words[2].confidence.reset();
  auto spliced = splice(first, second, {1});
  ASSERT_TRUE(spliced);
  EXPECT_FALSE(spliced->chunk.confidence);
  first.words[2].confidence = worker::Probability{0.0f};
  spliced = splice(first, second, {1});
  ASSERT_TRUE(spliced && spliced->chunk.confidence);
  EXPECT_EQ(*spliced->chunk.confidence, (ipc::Confidence{std::log(0.000001), 1}));
}

// A stand-in for the speech model that answers from a script and notes the
// options of every call.
class ScriptedModel final : public worker::Transcriber {
 public:
  std::vector<std::expected<lirra::Transcript, std::string>> answers;
  std::vector<lirra::TranscribeOptions> calls;

  std::expected<lirra::Transcript, std::string> transcribe(std::span<const float>,
                                                           const lirra::TranscribeOptions& options) override {
    calls.push_back(options);
    if (calls.size() > answers.size()) return std::unexpected(std::string("unexpected call"));
    return answers[calls.size() - 1];
  }
};

lirra::Transcript transcript(const std::string& text, const std::string& language,
                             std::vector<std::pair<std::string, float>> list) {
  lirra::Transcript t{text, language, {}, 0, 0};
  float at = 0;
  for (const auto& [word, p] : list) {
    t.words.push_back({word, at, at + 0.5f, p});
    at += 0.5f;
  }
  return t;
}

const std::vector<float> kClip(1600, 0.0f);
const GuardSettings kOn{true, 0.6f};

TEST(GuardTranscribe, SplicesTheUnbiasedWordsPinnedToTheDetectedLanguage) {
  ScriptedModel model;
  model.answers = {transcript(" we met Orrinsk ", "fr", {{"we", 0.9f}, {"met", 0.9f}, {"Orrinsk", 0.2f}}),
                   transcript("we met or rinse", "en", {{"we", 0.9f}, {"met", 0.9f}, {"or", 0.8f}, {"rinse", 0.7f}})};
  const auto result = transcribe_with_guard(model, kOn, kClip, std::nullopt, {"Orrin", "Velmont"});
  ASSERT_TRUE(result);
  EXPECT_EQ(debug_form(result->outcome), "Spliced(1)");
  EXPECT_EQ(result->chunk.text, "we met or rinse");
  EXPECT_EQ(result->chunk.language, "fr");
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].keywords, (std::vector<std::string>{"Orrin", "Velmont"}));
  EXPECT_TRUE(model.calls[1].keywords.empty());
  EXPECT_EQ(model.calls[1].language, lirra::Language::Fr);
  EXPECT_TRUE(model.calls[1].word_timestamps);
}

TEST(GuardTranscribe, TheRequestsLanguageWinsForTheSecondDecode) {
  ScriptedModel model;
  model.answers = {transcript("Orrinsk", "fr", {{"Orrinsk", 0.2f}}), transcript("Orin's", "de", {{"Orin's", 0.9f}})};
  ASSERT_TRUE(transcribe_with_guard(model, kOn, kClip, "PL", {"Orrin"}));
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[1].language, lirra::Language::Pl);
}

TEST(GuardTranscribe, OutcomesThatReturnTheFirstTranscript) {
  const auto forced = transcript("met Orrinsk", "en", {{"met", 0.9f}, {"Orrinsk", 0.2f}});
  struct Case {
    std::string expected;
    GuardSettings settings;
    std::vector<std::string> keywords;
    lirra::Transcript first;
    std::optional<std::expected<lirra::Transcript, std::string>> second;
  };
  const std::vector<Case> cases = {
      {"Off", {false, 0.6f}, {"Orrin"}, forced, std::nullopt},
      {"Clear", kOn, {}, forced, std::nullopt},
      {"Clear", kOn, {"Orrin Velmont", "Orr"}, forced, std::nullopt},
      {"Clear", kOn, {"Orrin"}, transcript("met Orrinsk", "en", {{"met", 0.9f}, {"Orrinsk", 0.6f}}), std::nullopt},
      {"Kept", kOn, {"Orrin"}, forced, transcript("met", "en", {{"met", 0.9f}})},
      {"RecheckFailed", kOn, {"Orrin"}, forced, std::unexpected(std::string("engine busy"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedModel model;
    model.answers = {c.first};
    if (c.second) model.answers.push_back(*c.second);
    const auto result = transcribe_with_guard(model, c.settings, kClip, std::nullopt, c.keywords);
    ASSERT_TRUE(result);
    EXPECT_EQ(debug_form(result->outcome), c.expected);
    EXPECT_EQ(result->chunk, worker::chunk_text_from(c.first));
    EXPECT_EQ(model.calls.size(), c.second ? 2u : 1u);
  }
}

TEST(GuardTranscribe, AFailedFirstDecodeIsTheError) {
  ScriptedModel model;
  model.answers = {std::unexpected(std::string("audio limit is 30 s"))};
  EXPECT_EQ(transcribe_with_guard(model, kOn, kClip, std::nullopt, {"Orrin"}),
            std::unexpected(std::string("audio limit is 30 s")));
}

}  // namespace
}  // namespace orrin::guard
