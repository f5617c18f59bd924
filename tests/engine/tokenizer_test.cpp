/*
 * Builds vocabulary blobs in memory, loads them into a Tokenizer and checks loading, decoding,
 * encoding and the language list. Blobs come from a layout description, which a test can distort
 * before serialising to provoke one particular rejection. Expected ids follow from record order:
 * the sample vocabulary starts with three special tokens and 256 byte tokens, so the first piece
 * given by a test has id 259. Encoding and decoding are tested separately with exact results and
 * then together as a round trip.
 */
#include "engine/tokenizer/tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/support/archive_builder.hpp"

namespace quenta {
namespace {

using ::testing::ElementsAre;
using testing::VocabLayout;
using testing::VocabToken;

// UTF-8 for U+2581, the visible character that stands for a space inside vocabulary pieces.
const std::string kMarker = "\xE2\x96\x81";

// An expected count of 0 turns the count check off. If the load fails, the test is marked failed
// and a plain sample tokenizer is returned, so the caller can go on without dereferencing an empty
// result.
Tokenizer load_ok(const VocabLayout& layout, std::uint32_t expected = 0) {
  auto t = Tokenizer::load(testing::vocabulary_blob(layout), expected);
  EXPECT_TRUE(t.has_value());
  return t ? *t : *Tokenizer::load(testing::vocabulary_blob(testing::sample_vocabulary({}, {})), 0);
}

// The value returned after an unexpected success is only a filler. Even if it equals what the
// caller compares with, the EXPECT_FALSE has already failed the test.
VocabularyRejection rejection(const std::vector<std::uint8_t>& blob, std::uint32_t expected = 0) {
  auto t = Tokenizer::load(blob, expected);
  EXPECT_FALSE(t.has_value());
  return t ? VocabularyRejection::too_small : t.error();
}

// The smallest vocabulary that loads here: ids 0, 1 and 2 are taken by the special tokens, so a
// token appended by a test gets id 3.
VocabLayout small_vocabulary() {
  VocabLayout layout;
  layout.end_id = 2;
  layout.start_id = 1;
  layout.unknown_id = 0;
  layout.tokens = {{"<unk>", 0, 2}, {"<s>", 0, 1}, {"</s>", 0, 1}};
  return layout;
}

TEST(TokenizerLoad, ReadsRecordsAndTables) {
  auto layout = testing::sample_vocabulary({kMarker + "hello", "ab"}, testing::kLirraLanguages);
  layout.tokens.push_back({"<0x41>", 0, 4});  // a later byte token for the same value wins
  const std::uint32_t n = static_cast<std::uint32_t>(layout.tokens.size());
  const Tokenizer t = load_ok(layout, n);
  EXPECT_EQ(t.size(), static_cast<std::int32_t>(n));
  EXPECT_EQ(t.end_id(), 2);
  EXPECT_EQ(t.start_id(), 1);
  EXPECT_TRUE(t.add_prefix());
  EXPECT_TRUE(t.byte_fallback());
  // Byte 0x41 now maps to the appended token, while 0x42 keeps its regular place at 3 + 0x42 = 69.
  EXPECT_EQ(t.byte_token(0x41), static_cast<std::int32_t>(n - 1));
  EXPECT_EQ(t.byte_token(0x42), 3 + 0x42);
  EXPECT_EQ(t.byte_value(3 + 0xFF), 0xFF);
  // 0xFFFF marks a token that is no byte token; it lies outside the byte range, so it can't be
  // confused with the real value 0xFF above.
  EXPECT_EQ(t.byte_value(0), 0xFFFF);
  EXPECT_EQ(t.lookup("ab"), 3 + 256 + 1);
  // Lookup matches whole pieces: neither a prefix of "ab" nor a longer text finds it, and a miss
  // is -1.
  EXPECT_EQ(t.lookup("a"), -1);
  EXPECT_EQ(t.lookup("abc"), -1);
  EXPECT_EQ(t.lookup(""), -1);
  EXPECT_EQ(t.score(3 + 256), -1.0f);
}

// Each blob breaks one thing in an otherwise loadable vocabulary, so the reported reason shows
// which check caught it.
TEST(TokenizerLoad, Rejections) {
  const auto good = testing::vocabulary_blob(small_vocabulary());
  EXPECT_EQ(rejection(std::vector<std::uint8_t>(good.begin(), good.begin() + 23)), VocabularyRejection::too_small);
  EXPECT_EQ(rejection(good, 4), VocabularyRejection::count_mismatch);
  EXPECT_TRUE(Tokenizer::load(good, 3).has_value());

  auto empty = small_vocabulary();
  empty.tokens.clear();
  EXPECT_EQ(rejection(testing::vocabulary_blob(empty)), VocabularyRejection::special_id_out_of_range)
      << "N = 0 can never hold the special ids";

  auto claims_more = small_vocabulary();
  claims_more.count = 1000;
  EXPECT_EQ(rejection(testing::vocabulary_blob(claims_more)), VocabularyRejection::too_few_bytes);
  // With four records claimed, the seven added bytes are just enough for a record without text.
  // The early size check passes and the fault is found only while reading that record.
  claims_more.count = 4;
  auto blob = testing::vocabulary_blob(claims_more);
  blob.resize(blob.size() + 7, 0);
  blob[blob.size() - 2] = 1;  // the fourth record's text runs one byte past the end
  EXPECT_EQ(rejection(blob), VocabularyRejection::truncated_record);

  auto bad_hex = small_vocabulary();
  bad_hex.tokens.push_back({"<0xG1>", 0, 4});
  EXPECT_EQ(rejection(testing::vocabulary_blob(bad_hex)), VocabularyRejection::bad_byte_token);
  auto short_byte = small_vocabulary();
  short_byte.tokens.push_back({"<0x4", 0, 4});
  EXPECT_EQ(rejection(testing::vocabulary_blob(short_byte)), VocabularyRejection::bad_byte_token);
  auto lower_hex = small_vocabulary();
  lower_hex.tokens.push_back({"<0xaf>", 0, 4});
  // Hex digits may be lower case; the token is the fourth record and so has id 3.
  EXPECT_EQ(load_ok(lower_hex).byte_token(0xAF), 3);

  auto special = small_vocabulary();
  // With three tokens the valid ids are 0 to 2, so 3 is the first one out of range.
  special.special_a = 3;
  EXPECT_EQ(rejection(testing::vocabulary_blob(special)), VocabularyRejection::special_id_out_of_range);
}

// token_text keeps the space that a marker stands for, while detokenize drops one leading space
// when the vocabulary adds a prefix. Control tokens and ids outside the vocabulary yield no text.
TEST(TokenizerText, TokenTextAndDetokenise) {
  auto layout = testing::sample_vocabulary({kMarker + "Hello"}, {});
  const Tokenizer t = load_ok(layout);
  const std::int32_t hello = 3 + 256;
  const std::int32_t bang = 3 + 0x21;
  EXPECT_EQ(t.token_text(hello), " Hello");
  EXPECT_EQ(t.token_text(1), "");
  EXPECT_EQ(t.token_text(bang), "!");
  EXPECT_EQ(t.token_text(-1), "");
  EXPECT_EQ(t.token_text(t.size()), "");
  const std::vector<std::int32_t> ids = {hello, 1, bang};
  EXPECT_EQ(t.detokenize(ids), "Hello!");
  // The output begins with two raw bytes, so the space before Hello is not leading and stays. The
  // bytes form an incomplete character and are passed on unchanged.
  const std::vector<std::int32_t> odd = {-5, 3 + 0xE2, 3 + 0x96, hello, 99999};
  EXPECT_EQ(t.detokenize(odd), "\xE2\x96 Hello") << "bytes and invalid ids";
  // Bytes are joined before markers are replaced: E2 96 81 spread over three tokens becomes one
  // marker, then one space, which is then removed as the prefix.
  const std::vector<std::int32_t> split_marker = {3 + 0xE2, 3 + 0x96, 3 + 0x81};
  EXPECT_EQ(t.detokenize(split_marker), "") << "a marker from bytes is a space, then the prefix goes";

  layout.add_prefix = false;
  EXPECT_EQ(load_ok(layout).detokenize(ids), " Hello!");
}

TEST(TokenizerEncode, CharactersWithoutMergesAndByteFallback) {
  auto layout = testing::sample_vocabulary({"a", "b", kMarker}, {});
  layout.add_prefix = false;
  const Tokenizer t = load_ok(layout);
  const std::int32_t a = 259, b = 260, space = 261;
  EXPECT_THAT(t.encode("ab a", false), ElementsAre(a, b, space, a));
  EXPECT_THAT(t.encode("\xC3\xA9", false), ElementsAre(3 + 0xC3, 3 + 0xA9)) << "é by bytes";
  layout.byte_fallback = false;
  // Without byte fallback the two bytes of é give a single unknown id, one per character rather
  // than one per byte.
  EXPECT_THAT(load_ok(layout).encode("a\xC3\xA9", false), ElementsAre(a, 0)) << "unknown id";
  // Empty text stays empty even when a prefix is asked for; no lone marker is produced.
  EXPECT_TRUE(t.encode("", true).empty());
}

// Merging joins the neighbouring pair with the highest score first. In "abc" bc at -1 beats ab at
// -2, which leaves a and bc. In "aaa" both pairs score the same, so the left one merges and the
// last a remains.
TEST(TokenizerEncode, HighestScoreFirstLeftmostOnTies) {
  auto layout = small_vocabulary();
  layout.tokens.push_back({"a", 0, 0});  // 3
  layout.tokens.push_back({"b", 0, 0});
  layout.tokens.push_back({"c", 0, 0});
  layout.tokens.push_back({"ab", -2.0f, 0});  // 6
  layout.tokens.push_back({"bc", -1.0f, 0});  // 7
  layout.tokens.push_back({"aa", -1.0f, 0});  // 8
  layout.add_prefix = false;
  const Tokenizer t = load_ok(layout);
  EXPECT_THAT(t.encode("abc", false), ElementsAre(3, 7)) << "bc scores higher than ab";
  EXPECT_THAT(t.encode("aaa", false), ElementsAre(8, 3)) << "equal scores merge the left pair";
  EXPECT_THAT(t.encode("aaaa", false), ElementsAre(8, 8));
}

TEST(TokenizerEncode, UserPiecesLongestFirstAndPrefix) {
  auto layout = testing::sample_vocabulary({kMarker + "hi", "hi", kMarker}, {});
  layout.tokens.push_back({"<b>", 0, 3});
  layout.tokens.push_back({"<b>x", 0, 3});
  const Tokenizer t = load_ok(layout);
  const std::int32_t marker_hi = 259, hi = 260, marker = 261, tag = 262, tag_x = 263;
  // User pieces are cut out before merging, the longest match first, so "<b>x" wins over "<b>".
  // The prefix goes to the start of the text only: the second hi follows a user piece and gets no
  // marker.
  EXPECT_THAT(t.encode("hi<b>xhi<b>", true), ElementsAre(marker_hi, tag_x, hi, tag));
  EXPECT_THAT(t.encode("hi hi", false), ElementsAre(hi, marker_hi));
  EXPECT_THAT(t.encode(" ", false), ElementsAre(marker));
}

// Much of this text is not in the vocabulary, so the round trip mixes merged pieces with byte
// tokens, including characters of two, three and four bytes.
TEST(TokenizerEncode, RoundTripMixedLanguages) {
  auto layout = testing::sample_vocabulary(
      {kMarker + "the", "er", kMarker + "Stra", "ße", kMarker + "caf", "\xC3\xA9", kMarker, "th", "e",
       kMarker + "t", kMarker + "th"},
      testing::kLirraLanguages);
  const Tokenizer t = load_ok(layout);
  const std::vector<std::string> texts = {
      "the café in der Straße",
      "Zażółć gęślą jaźń — ¿qué tal? 東京 🎉",
      "tab\tand\nnewline",
  };
  for (const std::string& text : texts) {
    const auto ids = t.encode(text, true);
    EXPECT_EQ(t.detokenize(ids), text);
    for (std::int32_t id : ids) EXPECT_GE(id, 0) << text;
  }
  // Merges join two pieces at a time, so the full word is reached only because shorter steps such
  // as "th" and the marker with "th" are in the vocabulary too.
  const auto ids = t.encode("the café", true);
  EXPECT_EQ(ids.front(), t.lookup(kMarker + "the"));
}

TEST(LanguageList, CodesFromLanguageTokens) {
  const auto layout = testing::sample_vocabulary({"x"}, testing::kLirraLanguages);
  const Tokenizer t = load_ok(layout);
  // The seven language tokens are the last records, so the list starts seven from the end. One id
  // earlier is the ordinary piece "x", which must be refused.
  const std::int32_t first = t.size() - 7;
  auto codes = language_list(t, first);
  ASSERT_TRUE(codes.has_value());
  EXPECT_EQ(*codes, testing::kLirraLanguages);
  EXPECT_EQ(language_list(t, first - 1).error(), VocabularyRejection::bad_language_token);
  auto short_code = testing::sample_vocabulary({}, {""});
  EXPECT_FALSE(language_list(load_ok(short_code), load_ok(short_code).size() - 1).has_value())
      << "<||> is too short";
}

}  // namespace
}  // namespace quenta
