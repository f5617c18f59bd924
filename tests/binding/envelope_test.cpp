/*
 * Checks how the engine's JSON answer becomes a Transcript, and how a long response is cut for
 * display. The reader is lenient about what is there, since missing members keep their defaults
 * and unknown ones are skipped, but strict about types and repeated names. Its own refusals are
 * compared word for word, while errors from the JSON parser are checked just for their position
 * and a clean start.
 */
#include "binding/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirra {
namespace {

struct ReadCase {
  const char* name;
  std::string text;
  Transcript expected;
};

TEST(EnvelopeReader, ReadsValidEnvelopes) {
  const std::vector<ReadCase> cases = {
      {"engine example",
       R"({"text":"Hello","language":"en","words":[{"word":"Hello","start":0.00,"end":0.52,"probability":0.981}],"ttft_ms":412.3,"decode_tps":38.5})",
       {"Hello", "en", {{"Hello", 0.0f, 0.52f, 0.981f}}, 412.3f, 38.5f}},
      {"silent clip", R"({"text":"","language":"","words":[],"ttft_ms":0.0,"decode_tps":0.0})",
       {}},
      {"only text", R"({"text":"hi"})", {"hi", "", {}, 0.0f, 0.0f}},
      {"empty object", "{}", {}},
      {"any order, white space around",
       " \t\r\n{ \"decode_tps\" : 2 , \"text\" : \"x\" }\n ", {"x", "", {}, 0.0f, 2.0f}},
      {"extra members skipped",
       R"({"model":"lirra","text":"a","extra":{"text":1,"text":[null,true]},"n":[1,{"a":[]}],)"
       R"("words":[{"word":"w","note":null,"start":1}]})",
       {"a", "", {{"w", 1.0f, 0.0f, 0.0f}}, 0.0f, 0.0f}},
      {"numbers with sign, fraction and exponent",
       R"({"ttft_ms":1.5e3,"decode_tps":-2E-1,"words":[{"start":12,"end":-0,"probability":9.8765e-1}]})",
       {"", "", {{"", 12.0f, 0.0f, 0.98765f}}, 1500.0f, -0.2f}},
      {"nearest float", R"({"words":[{"start":1.23}]})", {"", "", {{"", 1.23f, 0, 0}}, 0, 0}},
      {"escapes", R"({"text":"q\" b\\ t\t n\n s\/ \b\f \u0001 \u00e9 \ud83d\ude00"})",
       {"q\" b\\ t\t n\n s/ \b\f \x01 \xc3\xa9 \xf0\x9f\x98\x80", "", {}, 0, 0}},
      {"raw UTF-8", "{\"text\":\"Gr\xc3\xbc\xc3\x9f\"}", {"Gr\xc3\xbc\xc3\x9f", "", {}, 0, 0}},
      {"two words",
       R"({"words":[{"word":"a","start":0.1,"end":0.2,"probability":0.5},{"word":"b"}]})",
       {"", "", {{"a", 0.1f, 0.2f, 0.5f}, {"b", 0, 0, 0}}, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto read = read_envelope(c.text);
    // ASSERT leaves the test here on a failure, before *read is used without a value.
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;  // the reader's description, exactly
};

TEST(EnvelopeReader, RefusesWithProblemLineAndColumn) {
  // The column is that of the last character read when the problem shows. In
  // {"text":"a","text":"b"} the second name fills columns 13 to 18, so the duplicate is reported
  // at 18, its closing quote. The 5 in {"text":5} stands at column 9, but a number ends only at
  // the next character, hence 10. Unknown names such as "model" may not repeat at the top level
  // either.
  const std::vector<ErrorCase> cases = {
      {"duplicate text", R"({"text":"a","text":"b"})", R"(duplicate member "text" at line 1, column 18)"},
      {"duplicate on line 2", "{\"text\":\"a\",\n\"model\":1,\"model\":2}",
       R"(duplicate member "model" at line 2, column 17)"},
      {"duplicate in a word", R"({"words":[{"end":1,"end":2}]})",
       R"(duplicate member "end" at line 1, column 24)"},
      {"text not a string", R"({"text":5})", "invalid type: an integer, expected a string at line 1, column 10"},
      {"language null", R"({"language":null})", "invalid type: null, expected a string at line 1, column 16"},
      {"words an object", R"({"words":{}})", "invalid type: an object, expected an array of words at line 1, column 10"},
      {"word not an object", R"({"words":["a"]})", "invalid type: a string, expected a word object at line 1, column 13"},
      {"start a string", R"({"words":[{"start":"1"}]})", "invalid type: a string, expected a number at line 1, column 22"},
      {"ttft a boolean", R"({"ttft_ms":true})", "invalid type: a boolean, expected a number at line 1, column 15"},
      {"top-level array", "[]", "invalid type: an array, expected an envelope object at line 1, column 1"},
      {"byte order mark", "\xEF\xBB\xBF{}", "byte order mark before the envelope at line 1, column 1"},
  };
  for (const auto& c : cases) {
    const auto read = read_envelope(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(EnvelopeReader, SyntaxErrorsComeFromTheParserWithTheirPosition) {
  // In turn: no text, an unclosed object, text after the end, half a surrogate pair, a raw control
  // character, a number beyond the range of a double, and a name without quotes.
  for (const std::string text : {"", "{\"text\":\"a\"", "{\"text\":\"a\"} x", "{\"text\":\"a\\ud800\"}",
                                 "{\"text\":\"\x01\"}", "{\"ttft_ms\":1e400}", "{text:1}"}) {
    const auto read = read_envelope(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find("line 1, column"), std::string::npos) << text << " -> " << read.error();
    // The parser's own "[json." prefix must not reach the caller.
    EXPECT_FALSE(read.error().starts_with("[json.")) << read.error();
  }
}

// The limit counts characters, not bytes: 200 three-byte characters are 600 bytes and pass uncut.
// One more character brings the cut, which has to fall after byte 600 and not inside a character.
TEST(ResponseExcerpt, CutsAfter200Characters) {
  EXPECT_EQ(response_excerpt(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(response_excerpt(std::string(201, 'a')), std::string(200, 'a') + "... (truncated)");
  const std::string wide = "\xe6\x9d\xb1";  // one character, three bytes
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += wide;
  EXPECT_EQ(response_excerpt(two_hundred), two_hundred);
  EXPECT_EQ(response_excerpt(two_hundred + "x"), two_hundred + "... (truncated)");
}

}  // namespace
}  // namespace lirra
