/*
 * Compares the JSON text from write_envelope with exact strings, covering member order, fixed
 * decimals and escaping. The three calls differ in their word spans, so the optional words member
 * is seen both present and absent.
 */
#include "engine/api/envelope.hpp"

#include <gtest/gtest.h>

namespace quenta {
namespace {

TEST(Envelope, MembersNumbersAndEscapes) {
  const std::vector<WordTiming> words = {{"Hello", 0.0, 0.52, 0.981}, {"a\"b", 1.2345, 2.0, 0.98765}};
  EXPECT_EQ(write_envelope("Hello", "en", std::span<const WordTiming>(words).first(1), 412.34, 38.46),
            R"({"text":"Hello","language":"en","words":[{"word":"Hello","start":0.00,"end":0.52,"probability":0.981}],"ttft_ms":412.3,"decode_tps":38.5})");
  EXPECT_EQ(write_envelope("q\"b\\t\tn\nr\r\x01\x1f/\x7f\xC3\xA9", "", std::nullopt, 0.0, 0.0),
            "{\"text\":\"q\\\"b\\\\t\\tn\\nr\\r\\u0001\\u001f/\x7f\xC3\xA9\",\"language\":\"\",\"ttft_ms\":0.0,"
            "\"decode_tps\":0.0}");
  const std::string two = write_envelope("x", "de", std::span<const WordTiming>(words), -1.25, 1e300);
  EXPECT_NE(two.find(R"({"word":"a\"b","start":1.23,"end":2.00,"probability":0.988})"), std::string::npos) << two;
  EXPECT_NE(two.find(R"("ttft_ms":-1.2,)"), std::string::npos) << two;
  EXPECT_EQ(two.back(), '}') << "a number too long for its 96-byte scratch is cut, not overflowed";
}

}  // namespace
}  // namespace quenta
