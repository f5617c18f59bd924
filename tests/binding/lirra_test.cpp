// Lirra against the stand-in engine, through the process's own engine table.
// Every case builds from the same archive, so the cases hold in any order and
// in one process as well as one process each.
#include "binding/lirra.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/binding/fake_engine.hpp"
#include "tests/binding/test_archives.hpp"
#include "tests/binding/options_helpers.hpp"

namespace lirra {
namespace {

// Unwraps without a check, so it is meant for bytes that from_bytes accepts. The archives used
// here carry the expected tag.
Weights weights(std::vector<std::uint8_t> bytes) { return *Weights::from_bytes(std::move(bytes)); }
Weights lirra_weights() { return weights(test_archives::lirra()); }

// The fake engine keeps its scripted answers and recorded calls per process, so each test starts
// by resetting them. Instances are locals of the tests, which frees the single slot again when a
// test ends.
class LirraTest : public testing::Test {
 protected:
  void SetUp() override { fake_engine::reset(); }

  // Takes the slot for as long as the returned instance lives. A test that needs a second instance
  // must let the first one go out of scope.
  Lirra make() {
    auto made = Lirra::create(lirra_weights());
    if (!made) ADD_FAILURE() << made.error().display();
    return std::move(*made);
  }

  // A transcription of a short clip whose engine response is given.
  std::expected<Transcript, Error> respond(std::string response, TranscribeOptions options = {}) {
    // Replaces the scripted response and clears the recorded calls. The instance below dies on
    // return, so this helper can be called repeatedly in a loop.
    fake_engine::reset({.response = std::move(response)});
    auto lirra = make();
    return lirra.transcribe(std::vector<float>(160, 0.0f), options);
  }
};

// The first instance has to stay in a named variable, because a discarded temporary would free the
// slot before the second create.
TEST_F(LirraTest, OneInstancePerProcess) {
  auto first = make();
  const auto second = Lirra::create(lirra_weights());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<errors::SlotInUse>());
}

// The loaded weights outlive the instance. Whether the first make loads anything depends on
// earlier tests in the process, so the counter is reset before the second one.
TEST_F(LirraTest, SameBytesAgainMakeNoEngineCall) {
  { auto first = make(); }
  fake_engine::reset();
  auto again = make();
  EXPECT_EQ(fake_engine::seen().load_calls, 0);
}

// Salt 7 changes one padding byte, which is enough to make it another archive. The process already
// holds the first one, so create refuses, and the last make shows that the refusal gave the slot
// back.
TEST_F(LirraTest, OtherLirraArchiveConflictsAndFreesTheSlot) {
  { auto first = make(); }
  const auto other = Lirra::create(weights(test_archives::lirra(7)));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<errors::WeightsConflict>());
  auto again = make();
}

TEST_F(LirraTest, BrannicArchiveIsWrongModelAndFreesTheSlot) {
  const auto wrong = Lirra::create(weights(test_archives::brannic()));
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(wrong.error().is<errors::WrongModel>());
  // The error names the model that was asked for, not the one found in the archive.
  EXPECT_EQ(wrong.error().as<errors::WrongModel>().kind, ModelKind::Lirra);
  EXPECT_EQ(fake_engine::seen().load_calls, 0);
  auto lirra = make();
}

// The line break is found while the slot is still free, so the following make succeeds.
TEST_F(LirraTest, BadDefaultKeywordsFailBeforeTheSlotIsTaken) {
  const auto bad = Lirra::create(lirra_weights(), with_keywords({"one\ntwo"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<errors::KeywordLineBreak>());
  auto lirra = make();
}

TEST_F(LirraTest, InstancesMoveWithTheirSlot) {
  auto first = make();
  Lirra moved = std::move(first);
  // The moved-to instance now holds the slot, so another create is still refused.
  EXPECT_FALSE(Lirra::create(lirra_weights()));
  ASSERT_TRUE(moved.transcribe(std::vector<float>(16, 0.0f), {}));
}

// The limit is inclusive: 480000 samples pass and 480001 do not.
TEST_F(LirraTest, ClipLengthLimit) {
  auto lirra = make();
  ASSERT_TRUE(lirra.transcribe(std::vector<float>(480000, 0.0f), {}));
  EXPECT_EQ(fake_engine::seen().sample_count, 480000);

  // Too long is decided before any sample is looked at.
  std::vector<float> too_long(480001, 0.0f);
  // If the samples were scanned before the length check, this value would give NonFiniteSample
  // instead of ClipTooLong.
  too_long[0] = std::numeric_limits<float>::quiet_NaN();
  // Clears the call made by the accepted clip, so that zero calls below speaks for the refused
  // one.
  fake_engine::reset();
  const auto refused = lirra.transcribe(too_long, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as<errors::ClipTooLong>().count, 480001u);
  EXPECT_EQ(fake_engine::seen().transcribe_calls, 0);
}

TEST_F(LirraTest, EmptyClipReachesTheEngineAsAValidPointer) {
  auto lirra = make();
  ASSERT_TRUE(lirra.transcribe(std::span<const float>(), {}));
  EXPECT_EQ(fake_engine::seen().sample_count, 0);
  EXPECT_FALSE(fake_engine::seen().samples_null);
}

TEST_F(LirraTest, FirstNonFiniteSampleIsNamed) {
  auto lirra = make();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Positions are in ascending order because the first is the expected index: bad samples at 7 and
  // 9 must report 7. Both infinities count as non-finite too.
  const std::vector<std::pair<std::vector<std::size_t>, float>> cases = {
      {{7, 9}, nan}, {{0}, inf}, {{3}, -inf}};
  for (const auto& [positions, value] : cases) {
    std::vector<float> clip(16, 0.5f);
    for (auto p : positions) clip[p] = value;
    const auto refused = lirra.transcribe(clip, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().as<errors::NonFiniteSample>().index, positions.front());
  }
  EXPECT_EQ(fake_engine::seen().transcribe_calls, 0);
  EXPECT_TRUE(lirra.transcribe(std::vector<float>(16, 1.0f), {}));  // still usable
}

TEST_F(LirraTest, OptionsReachTheEngine) {
  auto lirra = make();
  // Keywords are trimmed, blank ones are dropped and the rest are joined with line breaks, giving
  // "alpha\nbeta gamma".
  auto options = with_keywords({"  alpha ", "", "   ", "beta gamma"});
  options.word_timestamps = true;
  options.language = Language::De;
  ASSERT_TRUE(lirra.transcribe(std::vector<float>(16, 0.0f), options));
  const auto& seen = fake_engine::seen();
  EXPECT_EQ(seen.keywords, "alpha\nbeta gamma");
  EXPECT_EQ(seen.language, "de");
  EXPECT_EQ(seen.word_flag, 1);
  EXPECT_EQ(seen.output_size, 262144);

  // When only blanks remain, the engine gets no keyword text at all rather than an empty string.
  ASSERT_TRUE(lirra.transcribe(std::vector<float>(16, 0.0f), with_keywords({" ", ""})));
  EXPECT_EQ(fake_engine::seen().keywords, std::nullopt);
  EXPECT_EQ(fake_engine::seen().language, std::nullopt);
  EXPECT_EQ(fake_engine::seen().word_flag, 0);
}

TEST_F(LirraTest, ResponseReadIntoTranscript) {
  // The two raw literals join into one JSON text. Exact comparison works because the parsed
  // numbers and the float literals round to the same values.
  const auto transcript = respond(
      R"({"text":"Hello","language":"en","words":[{"word":"Hello","start":0.00,"end":0.52,)"
      R"("probability":0.981}],"ttft_ms":412.3,"decode_tps":38.5})");
  ASSERT_TRUE(transcript) << transcript.error().display();
  EXPECT_EQ(*transcript, (Transcript{"Hello", "en", {{"Hello", 0.0f, 0.52f, 0.981f}}, 412.3f, 38.5f}));
}

// The wrapping takes 11 characters, nine before the text and two after, so length must be at least
// 11 or the subtraction wraps around.
std::string text_envelope_of_length(std::size_t length) {
  return R"({"text":")" + std::string(length - 11, 'a') + R"("})";
}

// The buffer has 262144 bytes. A 262143-byte response and its ending zero would fill it
// completely, which looks the same as a cut one, so 262142 is the longest accepted.
TEST_F(LirraTest, ResponseThatFillsTheBufferCountsAsTruncated) {
  const auto longest = respond(text_envelope_of_length(262142));
  ASSERT_TRUE(longest) << longest.error().display();
  EXPECT_EQ(longest->text.size(), 262142u - 11);

  for (const std::size_t length : {262143u, 300000u}) {
    const auto cut = respond(text_envelope_of_length(length));
    ASSERT_FALSE(cut) << length;
    EXPECT_EQ(cut.error().as<errors::ResponseTruncated>().size, 262144u);
  }
}

TEST_F(LirraTest, UnreadableResponseIsQuotedUpTo200Characters) {
  // The limit counts characters, not bytes: 199 x's and two accented letters make 201 characters,
  // so one letter is kept whole and the other dropped. Exactly 200 characters get no suffix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(250, 'x'), std::string(200, 'x') + "... (truncated)"},
      {std::string(199, 'x') + "\xc3\xa9\xc3\xa9", std::string(199, 'x') + "\xc3\xa9... (truncated)"},
      {"{\"text\":\"\xff\"", "{\"text\":\"\xef\xbf\xbd\""},  // decoded with replacement first
  };
  for (const auto& [response, shown] : cases) {
    const auto failed = respond(response);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<errors::EnvelopeParse>());
    const auto& parse = failed.error().as<errors::EnvelopeParse>();
    EXPECT_EQ(parse.response, shown);
    EXPECT_NE(parse.error.find("line 1, column"), std::string::npos) << parse.error;
  }
}

TEST_F(LirraTest, EngineFailureCarriesItsReason) {
  // An empty reason from the engine is replaced by a fixed phrase, so the error text is never
  // blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown language EN", "unknown language EN"}, {"", "the engine gave no reason"}};
  auto lirra = make();
  for (const auto& [last_error, reason] : cases) {
    fake_engine::reset({.transcribe_result = -1, .last_error = last_error});
    const auto failed = lirra.transcribe(std::vector<float>(16, 0.0f), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().as<errors::TranscribeFailed>().reason, reason);
  }
  // Back to the default answers: the same instance must work after two failed calls.
  fake_engine::reset();
  EXPECT_TRUE(lirra.transcribe(std::vector<float>(16, 0.0f), {}));
}

// A carriage return is refused like a line feed, since keywords are passed to the engine as lines.
TEST_F(LirraTest, BadKeywordsFailTheCallBeforeTheEngine) {
  auto lirra = make();
  const auto failed = lirra.transcribe(std::vector<float>(16, 0.0f), with_keywords({"a\rb"}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<errors::KeywordLineBreak>());
  EXPECT_EQ(fake_engine::seen().transcribe_calls, 0);
}

}  // namespace
}  // namespace lirra
