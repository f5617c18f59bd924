// Word timing through the decoder: the teacher-forced pass on a small random
// model (its position limit, its attention rows), and the words of the
// shipped model on the shipped recording.
#include "engine/word_timing/word_timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>

#include "app/wav/wav_reader.hpp"
#include "engine/compute/decoder/decoder_step.hpp"
#include "engine/compute/decoder/sequences.hpp"
#include "engine/compute/encoder/encoder.hpp"
#include "engine/compute/frontend/frontend.hpp"
#include "engine/decode/decoding_loop.hpp"
#include "engine/keyword_trie/keyword_trie.hpp"
#include "engine/word_timing/teacher_forced.hpp"
#include "tests/engine/support/archive_builder.hpp"

namespace quenta {
namespace {

std::unique_ptr<SpeechModel> load_model(const std::vector<std::uint8_t>& bytes) {
  auto model = std::make_unique<SpeechModel>(2);
  auto copy = ArchiveCopy::of(bytes);
  if (!copy || !model->load(std::move(*copy)) || !model->load_vocabulary()) return nullptr;
  return model;
}

// Runs the front end and the encoder and prepares the cross-attention
// memory; the encoder frame count.
std::int32_t prepare(SpeechModel& model, const std::vector<float>& samples) {
  compute_features(model.front_end, samples.data(), samples.size(), model.features, model.kernels.parallel);
  const auto encoded = encode(model);
  const std::vector<float> output(encoded.begin(), encoded.end());
  const std::int32_t frames = model.encoder_work.length;
  prepare_cross_memory(model, output, frames);
  return frames;
}

double seconds_per_frame(const SpeechModel& model) {
  return model.params.hop_length * static_cast<double>(1 << model.params.stem_stages) / 16000.0;
}

void expect_ordered_inside(const std::vector<WordTiming>& words, double clip_seconds) {
  double previous_start = 0.0;
  for (const WordTiming& w : words) {
    SCOPED_TRACE(w.text);
    EXPECT_FALSE(w.text.empty());
    EXPECT_GE(w.start, previous_start);
    EXPECT_GE(w.end, w.start);
    EXPECT_LE(w.end, clip_seconds + 0.005);
    EXPECT_GE(w.probability, 0.0);
    EXPECT_LE(w.probability, 1.0 + 1e-6);
    previous_start = w.start;
  }
}

class SmallModel : public ::testing::Test {
 protected:
  void load(std::uint32_t max_positions) {
    auto layout = testing::speech_layout();
    layout.header.max_positions = max_positions;
    layout.header.memory_slots = layout.header.width / layout.header.memory_slot_width;  // slots x width = d
    model_ = load_model(testing::speech_archive(layout).build());
    ASSERT_NE(model_, nullptr);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> samples(1600);  // 0.1 s
    for (float& s : samples) s = noise(rng);
    frames_ = prepare(*model_, samples);
    ASSERT_GT(frames_, 0);
  }

  std::vector<std::int32_t> tokens() const {
    const Tokenizer& t = model_->tokenizer;
    return {t.lookup("\xE2\x96\x81hello"), t.lookup("\xE2\x96\x81world"), t.lookup("he"), t.lookup("lo")};
  }

  std::size_t attention_rows() const {  // per position: the upper half of the layers, every head
    const auto layers = static_cast<std::size_t>(model_->header.decoder_layers);
    return (layers - layers / 2) * model_->header.heads;
  }

  std::unique_ptr<SpeechModel> model_;
  std::int32_t frames_ = 0;
};

// n tokens need n + 3 positions (start, language, tokens, end); a model that
// allows fewer runs only as many, and the tokens past them get no probability.
TEST_F(SmallModel, PassRunsAtMostTheModelsPositions) {
  struct Case {
    std::uint32_t max_positions;
    std::int32_t positions;
    std::size_t probable;  // tokens whose probability was computed
  };
  for (const Case c : {Case{64, 7, 4}, Case{5, 5, 4}, Case{3, 3, 2}}) {
    SCOPED_TRACE(c.max_positions);
    load(c.max_positions);
    SequenceState state;
    const auto pass = teacher_forced_pass(*model_, tokens(), 0, state);
    ASSERT_TRUE(pass.has_value());
    EXPECT_EQ(pass->positions, c.positions);
    EXPECT_EQ(state.tokens.size(), static_cast<std::size_t>(c.positions));
    EXPECT_EQ(pass->attention.size(), static_cast<std::size_t>(c.positions) * attention_rows() * frames_);
    ASSERT_EQ(pass->probabilities.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      if (k < c.probable) {
        EXPECT_GT(pass->probabilities[k], 0.0f);
        EXPECT_LE(pass->probabilities[k], 1.0f);
      } else {
        EXPECT_EQ(pass->probabilities[k], 0.0f);
      }
    }
  }
}

// The same positions read back instead of run again give the pass bit for
// bit; positions that stop short or fed another token give none.
TEST_F(SmallModel, PassFromPositionsRepeatsThePassOrRefuses) {
  for (const std::uint32_t max_positions : {64u, 5u, 3u}) {
    SCOPED_TRACE(max_positions);
    load(max_positions);
    SequenceState forced;
    const auto pass = teacher_forced_pass(*model_, tokens(), 1, forced);
    ASSERT_TRUE(pass.has_value());

    SequenceState state;
    ASSERT_TRUE(begin_sequences(*model_, static_cast<std::int32_t>(max_positions)).has_value());
    ASSERT_TRUE(bind_sequence(*model_, state).has_value());
    std::vector<std::vector<float>> logits(forced.tokens.size()), attention(forced.tokens.size());
    std::vector<ForcedPosition> positions;
    SequenceState* const batch[] = {&state};
    for (std::size_t u = 0; u < forced.tokens.size(); ++u) {
      state.tokens.push_back(forced.tokens[u]);
      ASSERT_TRUE(decode_step(*model_, batch, static_cast<std::int32_t>(u), logits[u], &attention[u]).has_value());
      positions.push_back({.input = forced.tokens[u], .logits = logits[u], .attention = attention[u]});
    }
    const auto read = pass_from_positions(*model_, tokens(), 1, positions);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->positions, pass->positions);
    EXPECT_EQ(read->probabilities, pass->probabilities);
    EXPECT_EQ(read->attention, pass->attention);

    EXPECT_FALSE(pass_from_positions(*model_, tokens(), 1, std::span(positions).first(positions.size() - 1)))
        << "one position short";
    EXPECT_FALSE(pass_from_positions(*model_, tokens(), 0, positions)) << "another language token";
    positions.back().input += 1;
    EXPECT_FALSE(pass_from_positions(*model_, tokens(), 1, positions)) << "another last input";
  }
}

TEST_F(SmallModel, WordsOfAFixedSequence) {
  for (const std::uint32_t max_positions : {64u, 5u}) {
    SCOPED_TRACE(max_positions);
    load(max_positions);
    model_->sequences.clear();
    TranscribeResult result;
    result.language = 1;
    result.tokens = tokens();
    ASSERT_TRUE(time_words(result, *model_, frames_).has_value());
    EXPECT_EQ(model_->sequences.size(), 1u) << "the pass makes the sequence it needs";
    ASSERT_EQ(result.words.size(), 2u);
    EXPECT_EQ(result.words[0].text, "hello");
    EXPECT_EQ(result.words[1].text, "worldhelo");
    expect_ordered_inside(result.words, frames_ * seconds_per_frame(*model_));
  }
}

TEST_F(SmallModel, NothingToTime) {
  load(64);
  TranscribeResult result;
  result.language = 0;
  result.words.push_back({.text = "stale"});
  ASSERT_TRUE(time_words(result, *model_, frames_).has_value());
  EXPECT_TRUE(result.words.empty());
  result.tokens = tokens();
  result.language = static_cast<std::int32_t>(model_->languages.size());  // past the vocabulary
  ASSERT_TRUE(time_words(result, *model_, frames_).has_value());
  EXPECT_TRUE(result.words.empty());
}

std::vector<std::uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// The shipped model's transcript of the shipped recording, timed: words in
// order inside the clip, spelling the transcript.
TEST(ShippedModel, WordsOfTheSelfTestRecording) {
  const auto model = load_model(read_bytes(ORRIN_SHIPPED_ARCHIVE));
  ASSERT_NE(model, nullptr);
  const auto samples = orrin::wav::read_wav_file(ORRIN_SELF_TEST_WAV);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  compute_features(model->front_end, samples->data(), samples->size(), model->features, model->kernels.parallel);
  const auto encoded = encode(*model);
  const std::vector<float> output(encoded.begin(), encoded.end());
  const std::int32_t frames = model->encoder_work.length;

  TranscribeResult result;
  const KeywordTrie no_keywords = build_keyword_trie(model->tokenizer, "");
  ASSERT_TRUE(decode(result, *model, output, frames, -1, no_keywords, false).has_value());
  ASSERT_FALSE(result.tokens.empty());
  ASSERT_TRUE(time_words(result, *model, frames).has_value());

  const std::string text = transcript_text(model->tokenizer, result.tokens);
  std::cout << "self-test.wav: " << text << "\n";
  std::string joined;
  for (const WordTiming& w : result.words) {
    std::cout << "  " << w.text << " " << w.start << "-" << w.end << " p=" << w.probability << "\n";
    joined += w.text;
  }
  ASSERT_FALSE(result.words.empty());
  EXPECT_EQ(without_spaces(joined), without_spaces(text));
  const double clip = static_cast<double>(samples->size()) / 16000.0;
  expect_ordered_inside(result.words, clip);
  EXPECT_LT(result.words.front().start, result.words.back().start) << "the words spread over the clip";
  EXPECT_GT(result.words.back().end, clip / 2);

  // With word timing on, the words come from what the search itself computed
  // for the chosen tokens (rows of up to five hypotheses at a time, not one):
  // the same words, starts and ends within a frame, probabilities close.
  TranscribeResult searched;
  ASSERT_TRUE(decode(searched, *model, output, frames, -1, no_keywords, true).has_value());
  ASSERT_EQ(searched.tokens, result.tokens);
  ASSERT_EQ(searched.words.size(), result.words.size());
  const double frame = seconds_per_frame(*model);
  double start_gap = 0.0, end_gap = 0.0, probability_gap = 0.0;
  for (std::size_t i = 0; i < result.words.size(); ++i) {
    EXPECT_EQ(searched.words[i].text, result.words[i].text);
    start_gap = std::max(start_gap, std::abs(searched.words[i].start - result.words[i].start));
    end_gap = std::max(end_gap, std::abs(searched.words[i].end - result.words[i].end));
    probability_gap = std::max(probability_gap, std::abs(searched.words[i].probability - result.words[i].probability));
  }
  std::cout << "from the search: start within " << start_gap << " s, end within " << end_gap
            << " s, probability within " << probability_gap << "\n";
  EXPECT_LE(start_gap, frame + 1e-9);
  EXPECT_LE(end_gap, frame + 1e-9);
  EXPECT_LE(probability_gap, 0.02);
}

}  // namespace
}  // namespace quenta
