#include <gtest/gtest.h>

#include "app/guard/forced_words.hpp"
#include "app/guard/normalise.hpp"

namespace orrin::guard {
namespace {

TEST(GuardNormalise, KeepsLettersAndDigitsLowerCased) {
  const std::pair<std::string, std::string> cases[] = {
      {"Orrin's", "orrins"},       {"R2-D2!", "r2d2"},          {"ÉCOLE", "école"},
      {"Straße", "straße"},        {"ΟΔΟΣ", "οδοσ"},            {"İstanbul", "i\u0307stanbul"},
      {"A.B.", "ab"},              {"  \t", ""},                {"日本語", "日本語"},
      {"bad\xff byte", "badbyte"},
  };
  for (const auto& [text, form] : cases) EXPECT_EQ(normalised(text), form) << text;
}

TEST(GuardKeys, SingleWordsOfAtLeastFourLettersAndDigits) {
  EXPECT_EQ(guard_keys({"Orrin", "Velmont", "lirra worker", " Quenta ", "U.N.", "abc", "a-b-c-d", "Zoë"}),
            (std::vector<std::string>{"orrin", "velmont", "quenta", "abcd"}));
  EXPECT_TRUE(guard_keys({}).empty());
  EXPECT_TRUE(guard_keys({"new york", "\u00a0a\u2003bcde"}).empty());
}

TEST(GuardForcedWords, WhichWordsLookForced) {
  const std::vector<std::string> keys = {"orrin"};
  const std::pair<std::string, bool> cases[] = {
      {"Orrin", false},         // the keyword itself is never forced
      {"Orrin.", false},        // nor with punctuation
      {"Orrins", false},        // plural
      {"Orrines", false},       // plural
      {"Orrinsk", true},
      {"Borrin", true},         // the key inside, not at the start
      {"Orriness", true},
      {"well-Orrinly", true},   // split at the hyphen: the second part
      {"half/Orrinly", true},
      {"Orrin-based", false},   // each part on its own: "orrin" and "based"
      {"Orr-in", false},
      {"morning", false},
  };
  for (const auto& [word, forced] : cases) EXPECT_EQ(looks_forced(word, keys), forced) << word;
}

worker::ChunkText words(std::vector<std::pair<std::string, std::optional<float>>> list) {
  worker::ChunkText chunk;
  for (const auto& [text, p] : list) {
    chunk.words.push_back({text, 0, 0, p ? std::optional(worker::Probability{*p}) : std::nullopt});
  }
  return chunk;
}

TEST(GuardForcedWords, OnlyBelowTheThreshold) {
  const auto chunk = words({{"Orrinsk", 0.2f}, {"Orrinsk", 0.6f}, {"Orrinsk", 0.59f}, {"Orrinsk", std::nullopt},
                            {"Orrins", 0.2f}, {"Orrin", 0.2f}, {"Orrinsk", 0.0f}});
  EXPECT_EQ(forced_words(chunk, {"orrin"}, 0.6f), (std::vector<std::size_t>{0, 2, 6}));
  EXPECT_TRUE(forced_words(chunk, {"orrin"}, 0.0f).empty());
  EXPECT_TRUE(forced_words(chunk, {}, 0.6f).empty());
}

}  // namespace
}  // namespace orrin::guard
