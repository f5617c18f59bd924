/*
 * Checks two small text helpers by their results alone: the version test applied to the value a
 * worker is started with, and strict UTF-8 validation. check_version returns a value on acceptance
 * and, on refusal, the user-facing notice as its error. The helpers share no state, so the tests
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "app/ipc/handshake.hpp"
#include "text/utf8.hpp"

namespace orrin::ipc {
namespace {

TEST(Handshake, AcceptsUnsetEmptyNonUnicodeAndOwnVersion) {
  EXPECT_TRUE(check_version(std::nullopt).has_value());
  EXPECT_TRUE(check_version("").has_value());
  // Bytes that are not UTF-8 pass just like an unset value; only non-empty readable text has to
  // equal the program's version.
  EXPECT_TRUE(check_version("\xFF\xFE").has_value());
  EXPECT_TRUE(check_version("0.0.9").has_value());
  EXPECT_EQ(kProgramVersion, "0.0.9");
}

TEST(Handshake, RefusesAnyOtherVersionWithTheNotice) {
  auto refused = check_version("0.0.0-not-this-release");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "worker spawned by Orrin 0.0.0-not-this-release, but this binary is 0.0.9 "
            "\xE2\x80\x94 the app was updated under a running GUI");
  // Near misses are other versions too.
  for (const char* value : {"0.0.9 ", "v0.0.9", "0.0.90", " ", "0.0.9\n"}) {
    // The comparison is exact, with no trimming and no prefix match, so one trailing space or
    // newline is enough for a refusal.
    EXPECT_FALSE(check_version(value).has_value()) << value;
  }
  EXPECT_EQ(kRestartReason, "Restart Orrin to finish updating");
}

TEST(Utf8, StrictValidation) {
  // Several cases sit right at a limit: ED A0 80 would decode to U+D800, and F4 90 80 80 to
  // U+110000, one past the last code point. The string with an embedded NUL needs its explicit
  // length, or it would end after the a.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC3\xA9", true},                     // é
      {"\xE2\x80\x94", true},                 // em dash
      {"\xF0\x9F\x98\x80", true},             // U+1F600
      {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF
      {"\xC0\xAF", false},                    // overlong /
      {"\xC1\xBF", false},                    // overlong
      {"\xE0\x80\xAF", false},                // overlong
      {"\xF0\x80\x80\xAF", false},            // overlong
      {"\xED\xA0\x80", false},                // surrogate
      {"\xF4\x90\x80\x80", false},            // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},                        // lone continuation
      {"\xC3", false},                        // cut
      {"\xE2\x80", false},                    // cut
      {"\xE2\x28\xA1", false},                // bad continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(orrin::utf8::is_valid(text), valid) << testing::PrintToString(text);
}

}  // namespace
}  // namespace orrin::ipc
