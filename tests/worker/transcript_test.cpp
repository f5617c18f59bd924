// A binding transcript as the worker reports it, and the per-request log line.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/guard/guard.hpp"
#include "app/worker/cancelled_sessions.hpp"
#include "app/worker/chunk_text.hpp"
#include "app/worker/request_timing.hpp"
#include "app/worker/transcribe_request.hpp"
#include "text/utf8.hpp"

namespace orrin::worker {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The smallest term a word may add to the sum of logarithms; without a floor a probability of 0
// would make the sum minus infinity.
const double kFloorLog = std::log(0.000001);

// One word's probability as it goes in, the confidence expected for it, and its share of the
// chunk's sum. The last two are separate because they can differ: 1e-9 is reported unchanged but
// counts as 0.000001 in the sum.
struct ProbabilityCase {
  float engine;
  std::optional<float> reported;
  double log_term;
};

TEST(ChunkText, ClampsProbabilitiesAndSumsTheirLogarithms) {
  // Finite values are clamped to 0 to 1. NaN and both infinities are reported as no confidence,
  // yet still count: plus infinity like 1, which adds 0, the other two like the floor.
  const std::vector<ProbabilityCase> cases = {
      {0.5f, 0.5f, std::log(0.5)},  {0.0f, 0.0f, kFloorLog},  {-0.5f, 0.0f, kFloorLog},
      {1.5f, 1.0f, 0.0},             {1e-9f, 1e-9f, kFloorLog}, {kNaN, std::nullopt, kFloorLog},
      {kInf, std::nullopt, 0.0},     {-kInf, std::nullopt, kFloorLog},
  };
  lirra::Transcript transcript{"text", "de", {}, 0, 0};
  double expected_sum = 0;
  for (const auto& c : cases) {
    transcript.words.push_back({"w", 0.25f, 0.75f, c.engine});
    expected_sum += c.log_term;
  }
  const ChunkText chunk = chunk_text_from(transcript);
  ASSERT_EQ(chunk.words.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& confidence = chunk.words[i].confidence;
    // Must stop the test on a mismatch, since the expected value is dereferenced below on the
    // strength of it.
    ASSERT_EQ(confidence.has_value(), cases[i].reported.has_value()) << i;
    if (confidence) {
      EXPECT_EQ(confidence->value, *cases[i].reported) << i;
    }
    EXPECT_EQ(chunk.words[i].start, 0.25f);
    EXPECT_EQ(chunk.words[i].end, 0.75f);
  }
  ASSERT_TRUE(chunk.confidence);
  // The terms were added in word order, so rounding follows the same path as a sum taken over the
  // words in turn.
  EXPECT_DOUBLE_EQ(chunk.confidence->log_sum, expected_sum);
  EXPECT_EQ(chunk.confidence->words, cases.size());
  // Pins the floor itself: the cases above take it from the same constant and would not notice a
  // change in it.
  EXPECT_EQ(kFloorLog, -13.815510557964274);
}

TEST(ChunkText, NoWordsMeansNoConfidence) {
  // Blank text trims to empty and an empty language becomes none. Without words the confidence is
  // absent, not a sum of 0 over 0 words, which would read as certainty.
  const ChunkText chunk = chunk_text_from({"   ", "", {}, 0, 0});
  EXPECT_EQ(chunk, (ChunkText{"", std::nullopt, {}, std::nullopt}));
  EXPECT_EQ(to_wire(chunk), (ipc::ChunkWire{"", std::nullopt, {}, std::nullopt, {}}));
}

TEST(ChunkText, WordCountSaturates) {
  // At the largest 32-bit value the count stays put; wrapping to 0 would leave a large sum spread
  // over almost no words.
  EXPECT_EQ(saturating_increment(7), 8u);
  EXPECT_EQ(saturating_increment(std::numeric_limits<std::uint32_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
}

TEST(ChunkText, WireFormKeepsOneProbabilityPerWord) {
  // The second word's NaN becomes an empty entry and is not dropped, so index i means the same
  // word in both wire lists.
  const ChunkText chunk = chunk_text_from({"a b", "en", {{"a", 0, 1, 0.5f}, {"b", 1, 2, kNaN}}, 0, 0});
  const ipc::ChunkWire wire = to_wire(chunk);
  EXPECT_EQ(wire.words, (std::vector<ipc::WordWire>{{"a", 0, 1}, {"b", 1, 2}}));
  EXPECT_EQ(wire.probabilities, (std::vector<std::optional<float>>{0.5f, std::nullopt}));
  EXPECT_EQ(wire.language, "en");
  EXPECT_EQ(wire.confidence, chunk.confidence);
}

TEST(ChunkText, DebugForm) {
  // The sum is log(0.5), about -0.693, plus the floor, about -13.816, for the NaN word. Quotes
  // inside text are escaped, and whole numbers keep their ".0".
  const ChunkText chunk = chunk_text_from({" hi \"you\" ", "en", {{"hi", 0, 0.5f, 0.5f}, {"you", 0.5f, 1, kNaN}}, 0, 0});
  EXPECT_EQ(debug_form(chunk),
            "ChunkText { text: \"hi \\\"you\\\"\", language: Some(\"en\"), words: ["
            "Word { text: \"hi\", start: 0.0, end: 0.5, confidence: Some(Probability(0.5)) }, "
            "Word { text: \"you\", start: 0.5, end: 1.0, confidence: None }], "
            "confidence: Some(Confidence { log_sum: -14.508657738524219, words: 2 }) }");
  EXPECT_EQ(debug_form(ChunkText{}),
            "ChunkText { text: \"\", language: None, words: [], confidence: None }");
}

TEST(UnicodeTrim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  // The blanks go well beyond ASCII, so the trim has to decode characters. The last case holds the
  // first two bytes of a three-byte character: the plain spaces around them go, the broken bytes
  // stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  hello world\t\n", "hello world"},
      {"\u00a0\u3000hello\u2029\u0085", "hello"},
      {"\u2000\u200a\u202f\u205f\u1680x\u2028", "x"},
      {" \r\n\v\f ", ""},
      {"", ""},
      {"\u200bword\u200b", "\u200bword\u200b"},  // zero-width space is not white space
      {"\xff word \xc3", "\xff word \xc3"},      // undecodable bytes stop the trim
      {" \xe3\x80 ", "\xe3\x80"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(orrin::utf8::trim_white_space(text), trimmed) << text;
}

TEST(RequestTiming, ReportsAudioSecondsElapsedAndRealTimeFactor) {
  // 8000 samples make 0.5 seconds, so the rate is 16000 per second. The factor is elapsed time
  // over audio time: 0.25 / 0.5 = 0.500, and below 1 is faster than real time.
  EXPECT_EQ(request_timing_line(8000, 0.25f), "lirra worker: 0.5s chunk in 0.25s (RTF 0.500)");
  EXPECT_EQ(request_timing_line(480000, 3.0f), "lirra worker: 30.0s chunk in 3.00s (RTF 0.100)");
  // No audio: the ratio divides by a millisecond instead of zero.
  EXPECT_EQ(request_timing_line(0, 0.25f), "lirra worker: 0.0s chunk in 0.25s (RTF 250.000)");
  // Eight samples last half a millisecond, less than the smallest divisor, so the ratio is 0.001 /
  // 0.001 and not 2.000.
  EXPECT_EQ(request_timing_line(8, 0.001f), "lirra worker: 0.0s chunk in 0.00s (RTF 1.000)");
}

// The outcome as the worker's "re-decoded" log line shows it.
TEST(GuardOutcome, DebugFormAndWhetherTheClipWasDecodedAgain) {
  using namespace guard;
  // The flag is false only for the two outcomes that leave the first decoding unquestioned; a
  // recheck that failed still counts as one.
  const std::vector<std::tuple<GuardOutcome, std::string, bool>> cases = {
      {Off{}, "Off", false},       {Clear{}, "Clear", false},
      {Kept{}, "Kept", true},      {Spliced{2}, "Spliced(2)", true},
      {RecheckFailed{}, "RecheckFailed", true},
  };
  for (const auto& [outcome, form, again] : cases) {
    EXPECT_EQ(debug_form(outcome), form);
    EXPECT_EQ(rechecked(outcome), again) << form;
  }
}

TEST(CancelledSessions, HoldsThe64MostRecentWithoutDuplicates) {
  CancelledSessions sessions;
  sessions.add(9);
  // Sessions 100 to 162 are 63 more, which together with 9 fill the list exactly.
  for (std::uint64_t s = 100; s < 163; ++s) sessions.add(s);
  sessions.add(9);  // already held: stays the oldest
  EXPECT_TRUE(sessions.contains(9));
  // The 65th session pushes out the oldest. That is 9, because adding it again did not renew its
  // place.
  sessions.add(163);
  EXPECT_FALSE(sessions.contains(9));
  EXPECT_TRUE(sessions.contains(100));
  EXPECT_TRUE(sessions.contains(163));
  // Having been dropped, 9 now enters as the newest, and 100, the oldest by this time, makes room.
  sessions.add(9);
  EXPECT_TRUE(sessions.contains(9));
  EXPECT_FALSE(sessions.contains(100));
}

// Keeps the sample count and options of its latest call for the test to inspect, and fails when
// told to. Its text has blanks around it, so a caller that skips the trim is noticed.
class RecordingTranscriber final : public Transcriber {
 public:
  std::expected<lirra::Transcript, std::string> transcribe(
      std::span<const float> pcm, const lirra::TranscribeOptions& options) override {
    samples = pcm.size();
    seen = options;
    if (fail) return std::unexpected(std::string("engine said no"));
    return lirra::Transcript{" ok ", "", {}, 0, 0};
  }
  std::size_t samples = 0;
  lirra::TranscribeOptions seen;
  bool fail = false;
};

TEST(TranscribeRequest, BuildsTheOptionsFromTheRequest) {
  // Codes match in either case. An unknown, empty or three-letter code gives no language and is
  // not an error: the request still succeeds.
  const std::vector<std::pair<std::optional<std::string>, std::optional<lirra::Language>>> cases = {
      {std::nullopt, std::nullopt}, {"EN", lirra::Language::En}, {"pL", lirra::Language::Pl},
      {"xx", std::nullopt},         {"", std::nullopt},          {"eng", std::nullopt},
  };
  for (const auto& [code, language] : cases) {
    RecordingTranscriber transcriber;
    const std::vector<float> pcm(320, 0.1f);
    auto chunk = transcribe_request(transcriber, pcm, code, {"Orrin", "lirra worker"});
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->text, "ok");
    EXPECT_EQ(transcriber.samples, 320u);
    EXPECT_EQ(transcriber.seen.language, language) << code.value_or("(none)");
    EXPECT_TRUE(transcriber.seen.word_timestamps);
    EXPECT_EQ(transcriber.seen.keywords, (std::vector<std::string>{"Orrin", "lirra worker"}));
  }
  // The engine's error has to come back word for word, here with no audio at all.
  RecordingTranscriber failing;
  failing.fail = true;
  EXPECT_EQ(transcribe_request(failing, {}, std::nullopt, {}),
            std::unexpected(std::string("engine said no")));
}

}  // namespace
}  // namespace orrin::worker
