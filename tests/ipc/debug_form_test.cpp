#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/ipc/codec.hpp"
#include "app/ipc/debug_form.hpp"

namespace orrin::ipc {
namespace {

TEST(DebugForm, Messages) {
  EXPECT_EQ(debug_form(Reply{Failed{99, "cancelled"}}), R"(Failed { id: 99, reason: "cancelled" })");
  EXPECT_EQ(debug_form(Reply{Ready{}}), "Ready");
  EXPECT_EQ(debug_form(Request{Shutdown{}}), "Shutdown");
  EXPECT_EQ(debug_form(Request{Cancel{2}}), "Cancel { session: 2 }");
  EXPECT_EQ(debug_form(Reply{Unavailable{"Restart Orrin to finish updating"}}),
            R"(Unavailable { reason: "Restart Orrin to finish updating" })");
  EXPECT_EQ(debug_form(Request{Transcribe{100, {0.5f, -1.0f}, "en", {"Velmont", "Orrin"}, 3}}),
            R"(Transcribe { id: 100, pcm: [0.5, -1.0], language: Some("en"), keywords: ["Velmont", "Orrin"], session: 3 })");
  EXPECT_EQ(debug_form(Request{Transcribe{}}), "Transcribe { id: 0, pcm: [], language: None, keywords: [], session: 0 }");
}

// A Done reply shows its transcript as the worker holds it: each word with its
// own probability, whatever the lengths of the wire's two lists.
TEST(DebugForm, DoneShowsTheTranscriptWithAProbabilityPerWord) {
  const std::pair<ChunkWire, std::string> cases[] = {
      {{"hi you", "en", {{"hi", 0.0f, 0.25f}, {"you", 0.25f, 0.5f}}, Confidence{-0.5, 2}, {0.5f, std::nullopt}},
       R"(Done { id: 1, text: ChunkText { text: "hi you", language: Some("en"), words: [)"
       R"(Word { text: "hi", start: 0.0, end: 0.25, confidence: Some(Probability(0.5)) }, )"
       R"(Word { text: "you", start: 0.25, end: 0.5, confidence: None }], )"
       R"(confidence: Some(Confidence { log_sum: -0.5, words: 2 }) } })"},
      {{"hi", std::nullopt, {{"hi", 0.0f, 0.25f}}, Confidence{-0.5, 1}, {0.75f, 0.25f}},
       R"(Done { id: 1, text: ChunkText { text: "hi", language: None, words: [)"
       R"(Word { text: "hi", start: 0.0, end: 0.25, confidence: Some(Probability(0.75)) }], )"
       R"(confidence: Some(Confidence { log_sum: -0.5, words: 1 }) } })"},
      {{"a b", std::nullopt, {{"a", 0.0f, 1.0f}, {"b", 1.0f, 2.0f}}, std::nullopt, {0.5f}},
       R"(Done { id: 1, text: ChunkText { text: "a b", language: None, words: [)"
       R"(Word { text: "a", start: 0.0, end: 1.0, confidence: Some(Probability(0.5)) }, )"
       R"(Word { text: "b", start: 1.0, end: 2.0, confidence: None }], confidence: None } })"},
      {{}, R"(Done { id: 1, text: ChunkText { text: "", language: None, words: [], confidence: None } })"},
  };
  for (const auto& [chunk, form] : cases) EXPECT_EQ(debug_form(Reply{Done{1, chunk}}), form);
}

TEST(DebugForm, QuotedTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\r\nnext", R"("tab\there\r\nnext")"},
      {std::string("nul\0byte", 8), R"("nul\0byte")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"it's — café ☕", R"("it's — café ☕")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"bad \xFF byte \xE2\x82", R"("bad \u{fffd} byte \u{fffd}\u{fffd}")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [text, form] : cases) EXPECT_EQ(debug::quoted(text), form) << text;
}

// Numbers print with the fewest digits that read back to the same value in their own type, so the
// float 0.1 is "0.1" and not the longer digits of its double value. Plain notation runs from 1e-4
// up to below 1e16: 0.0001 is written out but 9.9e-5 is not, and 1e15 is written out but 1e16 is
// not.
TEST(DebugForm, FloatNumbers) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, std::string> floats[] = {
      {0.0f, "0.0"},     {-0.0f, "-0.0"},      {1.0f, "1.0"},         {0.5f, "0.5"},
      {0.1f, "0.1"},     {-3.25f, "-3.25"},    {100000.0f, "100000.0"}, {1e-4f, "0.0001"},
      {9.9e-5f, "9.9e-5"}, {1e16f, "1e16"},    {1.5e17f, "1.5e17"},   {123.456f, "123.456"},
      {16777216.0f, "16777216.0"}, {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "NaN"}, {inf, "inf"},   {-inf, "-inf"},
  };
  for (const auto& [value, form] : floats) EXPECT_EQ(debug::number(value), form);

  // Doubles need up to 17 significant digits to read back exactly, which the two logarithm values
  // exercise.
  const std::pair<double, std::string> doubles[] = {
      {0.1, "0.1"},
      {std::log(0.5) + std::log(0.000001) + std::log(0.25), "-15.89495209964411"},
      {-13.815510557964274, "-13.815510557964274"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {2.5e-300, "2.5e-300"},
  };
  for (const auto& [value, form] : doubles) EXPECT_EQ(debug::number(value), form);
}

// Record collects named fields in call order, and done() closes it. The optional and sequence
// helpers take the formatter for their elements, so absent values and brackets are handled in one
// place.
TEST(DebugForm, BuildingBlocksForOtherRecords) {
  const std::optional<float> p = 0.75f;
  const std::string word = debug::Record("Word")
                               .field("text", debug::quoted("fox"))
                               .field("start", debug::number(0.5f))
                               .field("end", debug::number(0.875f))
                               .field("confidence", debug::optional(p, debug::probability))
                               .done();
  EXPECT_EQ(word, R"(Word { text: "fox", start: 0.5, end: 0.875, confidence: Some(Probability(0.75)) })");
  // Without fields there are no braces, the same form a message such as Ready takes.
  EXPECT_EQ(debug::Record("Empty").done(), "Empty");
  EXPECT_EQ(debug::form(Confidence{-13.815510557964274, 1}), "Confidence { log_sum: -13.815510557964274, words: 1 }");
  EXPECT_EQ(debug::optional(std::optional<float>{}, debug::probability), "None");
  // An integer goes through the same number function but gets no ".0".
  EXPECT_EQ(debug::sequence(std::vector<int>{1, 2, 3}, [](int v) { return debug::number(v); }), "[1, 2, 3]");
}

}  // namespace
}  // namespace orrin::ipc
