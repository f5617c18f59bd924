// The product worker with the shipped model, over real pipes: what the
// desktop application receives for spoken, silent, keyword and German clips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "app/ipc/messages.hpp"
#include "app/wav/wav_reader.hpp"
#include "tests/worker/worker_process.hpp"

namespace orrin::test {
namespace {

WorkerOptions shipped_model() {
  WorkerOptions options;
  // Two pool threads: the tests run beside each other, and a pool that
  // waits for every worker runs badly on shared cores.
  options.environment = {{"QUENTA_LIRRA_WEIGHTS", ORRIN_SHIPPED_ARCHIVE},
                         {"HF_HUB_OFFLINE", "1"},
                         {"QUENTA_THREADS", "2"}};
  return options;
}

std::vector<float> clip(const std::string& path) {
  auto samples = wav::read_wav_file(path);
  EXPECT_TRUE(samples) << samples.error();
  return samples ? std::move(*samples) : std::vector<float>{};
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One worker answers every request of the test in order.
class ShippedWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    worker_ = new WorkerProcess(WorkerBinary::Product, shipped_model());
    const auto ready = worker_->next_reply();
    ASSERT_EQ(ready, ipc::Reply{ipc::Ready{}}) << worker_->stderr_text();
  }
  static void TearDownTestSuite() {
    worker_->send(ipc::Shutdown{});
    EXPECT_EQ(worker_->wait().code, 0);
    delete worker_;
    worker_ = nullptr;
  }

  ipc::ChunkWire transcribe(std::vector<float> pcm, std::optional<std::string> language = std::nullopt,
                            std::vector<std::string> keywords = {}) {
    const std::uint64_t id = ++next_id_;
    worker_->send(ipc::Transcribe{.id = id, .pcm = std::move(pcm), .language = std::move(language),
                                  .keywords = std::move(keywords), .session = 1});
    const auto reply = worker_->next_reply();
    const auto* done = reply ? std::get_if<ipc::Done>(&*reply) : nullptr;
    EXPECT_NE(done, nullptr) << worker_->stderr_text();
    if (done == nullptr) return {};
    EXPECT_EQ(done->id, id);
    return done->text;
  }

  static inline WorkerProcess* worker_ = nullptr;
  static inline std::uint64_t next_id_ = 0;
};

TEST_F(ShippedWorker, SpokenClipGivesTextLanguageAndWordsInsideTheClip) {
  const auto pcm = clip(ORRIN_SOURCE_DIR "/samples/self-test.wav");
  const double seconds = static_cast<double>(pcm.size()) / 16000.0;
  const auto text = transcribe(pcm);
  EXPECT_FALSE(text.text.empty());
  EXPECT_EQ(text.language, "en");
  ASSERT_FALSE(text.words.empty());
  float previous = 0.0f;
  for (const auto& word : text.words) {
    EXPECT_GE(word.start, previous) << word.text;
    EXPECT_LE(word.start, word.end) << word.text;
    EXPECT_LE(word.end, seconds + 0.01) << word.text;
    previous = word.start;
  }
  std::cout << "self-test.wav: " << text.text << "\n";
}

TEST_F(ShippedWorker, SilentClipGivesEmptyText) {
  const auto text = transcribe(std::vector<float>(16000, 0.0f));
  EXPECT_EQ(text.text, "");
  EXPECT_TRUE(text.words.empty());
  EXPECT_EQ(transcribe({}).text, "");  // no samples at all is a silent clip too
}

TEST_F(ShippedWorker, KeywordIsSpelledAsGiven) {
  const auto pcm = clip(ORRIN_SOURCE_DIR "/tests/worker/clips/velmont-en.wav");
  const auto plain = transcribe(pcm, "en");
  std::cout << "without the keyword: " << plain.text << "\n";
  const auto biased = transcribe(pcm, "en", {"Velmont"});
  std::cout << "with the keyword: " << biased.text << "\n";
  // Every case variant of a keyword is favoured alike; the model picks the case.
  EXPECT_THAT(lower(biased.text), ::testing::HasSubstr("velmont"));
  EXPECT_THAT(lower(plain.text), ::testing::Not(::testing::HasSubstr("velmont")));
}

TEST_F(ShippedWorker, GermanClipIsDetectedAsGerman) {
  const auto text = transcribe(clip(ORRIN_SOURCE_DIR "/tests/worker/clips/morgen-de.wav"));
  std::cout << "morgen-de.wav: " << text.text << "\n";
  EXPECT_EQ(text.language, "de");
  EXPECT_THAT(lower(text.text), ::testing::HasSubstr("morgen"));
}

}  // namespace
}  // namespace orrin::test
