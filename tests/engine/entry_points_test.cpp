#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/brannic.h"
#include "tests/engine/support/archive_builder.hpp"

namespace quenta {
namespace {

std::int32_t load(const std::vector<std::uint8_t>& bytes) {
  return brannic_load(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

std::string last_error() { return brannic_last_error(); }

// Built on first use and kept until the process ends, since many tests load it. Tests that need a
// damaged variant change a copy.
const std::vector<std::uint8_t>& speech_archive() {
  static const auto bytes = testing::speech_archive(testing::speech_layout()).build();
  return bytes;
}

std::vector<std::uint8_t> damaged_speech_archive() {
  auto layout = testing::speech_layout();
  layout.hyper[1] = 2.0f;  // still taken for a speech archive, refused by the loader
  return testing::speech_archive(layout).build();
}

std::vector<std::uint8_t> language_archive() {
  return testing::language_model_archive(testing::sample_vocabulary({"a", "b"}, {})).build();
}

// Arguments for one transcribe call, with defaults a test can override one by one. It owns none of
// the memory it points to, so samples and buffers must outlive the call.
struct Call {
  const float* samples = nullptr;
  std::int32_t count = 0;
  const char* language = nullptr;
  const char* keywords = nullptr;
  std::int32_t words = 0;
  std::uint8_t* output = nullptr;
  std::int32_t output_size = 0;

  std::int32_t operator()() const {
    return brannic_transcribe(samples, count, language, keywords, words, output, output_size);
  }
};

class EntryPoints : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running without a model.
  void SetUp() override { ASSERT_EQ(load(speech_archive()), 0) << last_error(); }

  Call call(const std::vector<float>& samples, std::int32_t words = 0) {
    return Call{.samples = samples.data(),
                .count = static_cast<std::int32_t>(samples.size()),
                .words = words,
                .output = buffer.data(),
                .output_size = static_cast<std::int32_t>(buffer.size())};
  }
  // Reads up to the first zero byte, so it is meant for use after a call that succeeded and wrote
  // the terminator.
  std::string text() const { return reinterpret_cast<const char*>(buffer.data()); }

  // 0xAA marks bytes that no call has written.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(4096, 0xAA);
  // An empty vector may return a null pointer, which would be refused as invalid audio before the
  // zero count mattered.
  std::vector<float> empty_clip = std::vector<float>(1, 0.0f);  // pointer for zero samples
};

TEST(EntryPointsUnloaded, TranscribeNeedsASpeechModel) {
  std::vector<std::uint8_t> out(16, 0xAA);
  EXPECT_EQ(brannic_loaded_models(), 0);
  // The other arguments are wrong as well, so the message shows that the model is checked first.
  EXPECT_EQ(brannic_transcribe(nullptr, -1, "xx", nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(last_error(), "no speech model loaded; pass a Lirra .qent to brannic_load");
  EXPECT_EQ(out[0], 0xAA);
  // Reading the error does not clear it.
  EXPECT_STREQ(brannic_last_error(), last_error().c_str());
}

TEST(EntryPointsUnloaded, LoadRejectsWhatIsNotAnArchive) {
  const std::vector<std::uint8_t> eleven(11, 0);
  EXPECT_EQ(brannic_load(nullptr, 500), -1);
  EXPECT_EQ(last_error(), "invalid .qent model");
  EXPECT_EQ(brannic_load(eleven.data(), 11), -1);
  EXPECT_EQ(last_error(), "invalid .qent model");
  EXPECT_EQ(brannic_load(speech_archive().data(), -5), -1);
  EXPECT_EQ(last_error(), "invalid .qent model");
  auto v1 = speech_archive();
  // The tag is stored lowest byte first, so this one byte turns 0x05E12A84 into the v1 tag.
  v1[0] = 0x83;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load(v1), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("format-v1 .qent (tag 0x05E12A83)"));
  EXPECT_EQ(last_error(), "invalid .qent model");
  EXPECT_EQ(brannic_loaded_models(), 0);
}

TEST(EntryPointsUnloaded, SlotsAreFilledReplacedAndClearedByKind) {
  EXPECT_EQ(load(language_archive()), 0) << last_error();
  EXPECT_EQ(brannic_loaded_models(), 1);
  EXPECT_EQ(load(speech_archive()), 0) << last_error();
  // The result is a set of bits: 1 for the language model, 2 for the speech model, 3 for both.
  EXPECT_EQ(brannic_loaded_models(), 3);
  EXPECT_EQ(last_error(), "");

  EXPECT_EQ(load(speech_archive()), 0) << "a second speech archive replaces the first";
  EXPECT_EQ(brannic_loaded_models(), 3);

  EXPECT_EQ(load(damaged_speech_archive()), -1);
  EXPECT_EQ(last_error(), "failed to load .qent speech model");
  EXPECT_EQ(brannic_loaded_models(), 1) << "the damaged load emptied the speech slot only";

  auto bad_vocabulary = testing::sample_vocabulary({"a"}, {});
  // Shaped like a byte token, but ZZ is not hexadecimal, so the vocabulary is refused. The
  // language model loaded earlier is dropped too, which takes the result from 1 to 0.
  bad_vocabulary.tokens.push_back({"<0xZZ>", 0, 4});
  EXPECT_EQ(load(testing::language_model_archive(bad_vocabulary).build()), -1);
  EXPECT_EQ(last_error(), "failed to load .qent model");
  EXPECT_EQ(brannic_loaded_models(), 0);

  EXPECT_EQ(load(speech_archive()), 0);
  EXPECT_EQ(last_error(), "") << "success clears the last error";
  // 2 and not 3: the language slot is still empty after the failed load.
  EXPECT_EQ(brannic_loaded_models(), 2);
}

TEST(EntryPointsUnloaded, LanguageArchiveUsesTokenizerCountFromHeader) {
  auto builder = testing::language_model_archive(testing::sample_vocabulary({"a", "b"}, {}));
  const std::uint32_t tokens = builder.header.vocab_size;
  builder.header.vocab_size += 10;
  // The first tensor has one row per vocabulary id, so it is rebuilt for the 10 added ids. Its
  // shape then agrees with the header and only the token count is in question.
  builder.tensors[0] = [&] {
    std::mt19937 rng(2);
    return testing::quantized_tensor(builder.header.vocab_size, 64, 4, rng);
  }();
  EXPECT_EQ(load(builder.build()), -1) << "vocabulary size differs from the token count";
  // With the real token count in the header, the vocabulary may be larger than the tokenizer.
  builder.header.tokenizer_tokens = tokens;
  EXPECT_EQ(load(builder.build()), 0) << last_error();
}

// Most calls also carry a fault that is checked later, so the message proves the order: audio,
// length, output buffer, language.
TEST_F(EntryPoints, ArgumentChecksInOrder) {
  Call c = call(empty_clip);
  c.samples = nullptr;
  c.output = nullptr;
  EXPECT_EQ(c(), -1);
  EXPECT_EQ(last_error(), "invalid audio");
  c = call(empty_clip);
  c.count = -1;
  EXPECT_EQ(c(), -1);
  EXPECT_EQ(last_error(), "invalid audio");

  // One sample over the limit: 30 s at 16000 Hz are 480000 samples.
  std::vector<float> too_long(480001, 0.0f);
  c = call(too_long);
  c.output_size = 0;
  EXPECT_EQ(c(), -1);
  EXPECT_EQ(last_error(), "audio limit is 30 s");

  c = call(empty_clip);
  c.count = 0;
  c.language = "EN";
  c.output = nullptr;
  EXPECT_EQ(c(), -1);
  EXPECT_EQ(last_error(), "no output buffer");
  c.output = buffer.data();
  c.output_size = 0;
  EXPECT_EQ(c(), -1);
  EXPECT_EQ(last_error(), "no output buffer");

  // The buffer is valid now, so the language left over from above is the only fault.
  c.output_size = static_cast<std::int32_t>(buffer.size());
  EXPECT_EQ(c(), -1);
  EXPECT_EQ(last_error(), "unknown language EN");
  c.language = "e";
  EXPECT_EQ(c(), -1);
  EXPECT_EQ(last_error(), "unknown language e");
  EXPECT_EQ(buffer[0], 0xAA) << "failed calls leave the output alone";
}

TEST_F(EntryPoints, SilentClipsGiveAnEmptyEnvelope) {
  Call c = call(empty_clip, 1);
  c.count = 0;
  EXPECT_EQ(c(), 0) << last_error();
  // The words list is there, though empty, because words is 1; with words at 0 the key is left out
  // entirely.
  EXPECT_EQ(text(), R"({"text":"","language":"","words":[],"ttft_ms":0.0,"decode_tps":0.0})");
  EXPECT_EQ(last_error(), "");

  c.words = 0;
  c.language = "";
  EXPECT_EQ(c(), 0) << "an empty language asks for detection";
  EXPECT_EQ(text(), R"({"text":"","language":"","ttft_ms":0.0,"decode_tps":0.0})");
  c.language = "pl";
  c.keywords = "alpha\nbeta";
  EXPECT_EQ(c(), 0) << last_error();

  const std::vector<float> thirty_seconds(480000, 0.0f);
  // Silence gets through without speech decoding, so this tests the length limit alone.
  EXPECT_EQ(call(thirty_seconds)(), 0) << "exactly 480000 samples are accepted: " << last_error();
}

TEST_F(EntryPoints, OneByteBufferGetsOnlyTheTerminator) {
  Call c = call(empty_clip);
  c.count = 0;
  c.output_size = 1;
  EXPECT_EQ(c(), 0);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0xAA);
  // Ten bytes hold the first nine characters of the envelope and the terminator; the eleventh byte
  // must keep its mark.
  c.output_size = 10;
  EXPECT_EQ(c(), 0);
  EXPECT_EQ(text(), R"({"text":")") << "truncated, still terminated";
  EXPECT_EQ(buffer[10], 0xAA);
}

// A clip past the speech gate runs the encoder and the beam search: a random
// model still answers with an envelope naming one of its languages.
TEST_F(EntryPoints, SpeechIsDecodedIntoAnEnvelope) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> clip(16000, 0.0f);
  for (std::size_t i = 8000; i < clip.size(); ++i) clip[i] = noise(rng);
  const std::int32_t tokens = call(clip)();
  ASSERT_GE(tokens, 0) << last_error();
  EXPECT_EQ(last_error(), "");
  EXPECT_THAT(text(), ::testing::StartsWith("{\"text\":"));
  EXPECT_THAT(text(), ::testing::ContainsRegex("\"language\":\"(en|de|fr|es|it|nl|pl)\""));
}

}  // namespace
}  // namespace quenta
