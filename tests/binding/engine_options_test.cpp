/*
 * Checks how language codes are parsed and how TranscribeOptions become the engine's options:
 * joined keyword text, a language pointer and the word flag. Successful results are compared with
 * exact values. Failures are compared by error type and by the text they carry, which pins what
 * the user gets to see.
 */
#include "binding/engine_options.hpp"
#include "binding/language.hpp"
#include "tests/binding/options_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lirra {
namespace {

TEST(LanguageCode, AcceptsTheSevenCodesInAnyCase) {
  const std::vector<std::pair<std::string, Language>> good = {
      {"en", Language::En}, {"EN", Language::En}, {"En", Language::En}, {"de", Language::De},
      {"fr", Language::Fr}, {"ES", Language::Es}, {"iT", Language::It}, {"nl", Language::Nl},
      {"pl", Language::Pl}};
  for (const auto& [text, language] : good) {
    const auto parsed = parse_language(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, language) << text;
  }
}

TEST(LanguageCode, RefusesEverythingElseKeepingTheText) {
  // Spaces are not trimmed here, unlike around keywords. The last two strings hold non-ASCII
  // bytes: one is two characters in three bytes, the other has the right length of two bytes but
  // ends in an incomplete UTF-8 sequence.
  for (const std::string text : {"eng", "", "xx", "e", " en", "en ", "\xc3\xa9n", "e\xc5"}) {
    const auto parsed = parse_language(text);
    ASSERT_FALSE(parsed) << text;
    ASSERT_TRUE(parsed.error().is<errors::UnsupportedLanguage>());
    EXPECT_EQ(parsed.error().as<errors::UnsupportedLanguage>().code, text);
  }
}

// An empty engine_text expects a successful conversion without keyword text, not a failure.
struct KeywordCase {
  const char* name;
  std::vector<std::string> keywords;
  std::optional<std::string> engine_text;  // when the conversion succeeds
};

TEST(EngineOptions, TrimsSkipsBlanksAndJoinsWithLineFeeds) {
  // In "trim and skip" the second and third keywords vanish without leaving an empty line. "one\n"
  // passes because trimming comes before the check for line breaks.
  const std::vector<KeywordCase> cases = {
      {"none", {}, std::nullopt},
      {"all blank", {"", "   ", "\t\n"}, std::nullopt},
      {"trim and skip", {"  alpha ", "", "   ", "beta gamma"}, "alpha\nbeta gamma"},
      {"trailing line feed trimmed", {"one\n"}, "one"},
      {"unicode white space trimmed", {"\u3000word\u00a0", "\u2003x"}, "word\nx"},
      {"inner spaces kept", {"New  York"}, "New  York"},
  };
  for (const auto& c : cases) {
    const auto options = to_engine_options(with_keywords(c.keywords));
    ASSERT_TRUE(options) << c.name;
    EXPECT_EQ(options->keywords, c.engine_text) << c.name;
    // The pointer must be null exactly when there is no keyword text, so blank keywords look the
    // same as none.
    EXPECT_EQ(options->keywords_ptr() == nullptr, !c.engine_text.has_value()) << c.name;
  }
}

// Line feeds separate the joined keywords, so one inside a keyword would split it in two. The
// error keeps outer spaces, as in " one\rtwo ".
TEST(EngineOptions, InnerLineBreakFailsWithTheUntrimmedKeyword) {
  for (const std::string bad : {"one\ntwo", " one\rtwo ", "a\r\nb"}) {
    // The last keyword holds a NUL, yet the line break before it must be the error reported. The
    // explicit length 3 is needed because a string built from the literal alone would stop after
    // "x".
    const auto options = to_engine_options(with_keywords({"fine", bad, std::string("x\0y", 3)}));
    ASSERT_FALSE(options);
    ASSERT_TRUE(options.error().is<errors::KeywordLineBreak>()) << options.error().display();
    EXPECT_EQ(options.error().as<errors::KeywordLineBreak>().keyword, bad);
  }
}

TEST(EngineOptions, NulInsideTheKeywordsFails) {
  const auto options = to_engine_options(with_keywords({"ok", std::string("x\0y", 3)}));
  ASSERT_FALSE(options);
  ASSERT_TRUE(options.error().is<errors::InteriorNul>());
  EXPECT_EQ(options.error().as<errors::InteriorNul>().subject, "keywords");
}

TEST(EngineOptions, LanguageAndWordFlag) {
  // With no language set, the pointer is null rather than pointing to empty text.
  const auto detect = to_engine_options({});
  ASSERT_TRUE(detect);
  EXPECT_EQ(detect->language_ptr(), nullptr);
  EXPECT_FALSE(detect->word_timestamps);

  TranscribeOptions options;
  options.word_timestamps = true;
  options.language = Language::Pl;
  const auto polish = to_engine_options(options);
  ASSERT_TRUE(polish);
  EXPECT_STREQ(polish->language_ptr(), "pl");
  EXPECT_TRUE(polish->word_timestamps);
}

}  // namespace
}  // namespace lirra
