// The guard with the shipped model on spoken clips: a keyword forced onto
// another word is spliced out, a keyword really spoken stays.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/guard/guard.hpp"
#include "app/self_test/lower_case.hpp"
#include "app/wav/wav_reader.hpp"
#include "app/worker/binding_transcriber.hpp"
#include "tests/worker/worker_process.hpp"

namespace orrin::guard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kClips = ORRIN_SOURCE_DIR "/tests/guard/clips/";

std::vector<float> clip(const std::string& name) {
  auto samples = wav::read_wav_file(kClips + name);
  EXPECT_TRUE(samples) << samples.error();
  return samples ? std::move(*samples) : std::vector<float>{};
}

std::string lower(const std::string& text) { return self_test::lower_case(text); }

class GuardWithTheShippedModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QUENTA_LIRRA_WEIGHTS", ORRIN_SHIPPED_ARCHIVE, 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    ::setenv("QUENTA_THREADS", "2", 1);
    auto loaded = worker::load_binding_transcriber();
    ASSERT_TRUE(loaded) << loaded.error();
    model_ = loaded->release();
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  static GuardedChunk transcribe(const std::string& name, const GuardSettings& settings,
                                 const std::vector<std::string>& keywords) {
    auto result = transcribe_with_guard(*model_, settings, clip(name), "en", keywords);
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : GuardedChunk{};
  }

  static inline worker::Transcriber* model_ = nullptr;
};

TEST_F(GuardWithTheShippedModel, SplicesTheUnbiasedWordOverAForcedKeyword) {
  // Without the guard, biasing towards Orrin turns "orange" into a word that
  // holds the keyword.
  const auto unguarded = transcribe("orange-orrin-en.wav", {false, 0.6f}, {"Orrin"});
  EXPECT_THAT(lower(unguarded.chunk.text), HasSubstr("orrin"));
  const auto guarded = transcribe("orange-orrin-en.wav", {}, {"Orrin"});
  EXPECT_EQ(debug_form(guarded.outcome), "Spliced(1)");
  EXPECT_THAT(lower(guarded.chunk.text), Not(HasSubstr("orrin")));
  EXPECT_THAT(lower(guarded.chunk.text), HasSubstr("lunch"));
  EXPECT_EQ(guarded.chunk.words.size(), unguarded.chunk.words.size());
}

TEST_F(GuardWithTheShippedModel, LeavesAKeywordThatWasSpoken) {
  const auto guarded = transcribe("velmont-road-en.wav", {}, {"Velmont"});
  EXPECT_EQ(debug_form(guarded.outcome), "Clear");
  EXPECT_THAT(lower(guarded.chunk.text), HasSubstr("velmont"));
}

// The worker reports the intervention in its log.
TEST(GuardInTheShippedWorker, LogsTheSplice) {
  test::WorkerProcess worker(test::WorkerBinary::Product,
                             {.environment = {{"QUENTA_LIRRA_WEIGHTS", ORRIN_SHIPPED_ARCHIVE},
                                              {"HF_HUB_OFFLINE", "1"},
                                              {"QUENTA_THREADS", "2"},
                                              {"ORRIN_LIRRA_GUARD", std::nullopt}}});
  ASSERT_EQ(worker.next_reply(), ipc::Reply{ipc::Ready{}}) << worker.stderr_text();
  worker.send(ipc::Transcribe{7, clip("orange-orrin-en.wav"), "en", {"Orrin"}, 1});
  const auto reply = worker.next_reply();
  ASSERT_TRUE(reply && std::holds_alternative<ipc::Done>(*reply));
  worker.send(ipc::Shutdown{});
  EXPECT_EQ(worker.wait().code, 0);
  EXPECT_THAT(worker.stderr_text(), HasSubstr("lirra guard: a keyword looked forced; re-decoded: Spliced(1)\n"));
}

}  // namespace
}  // namespace orrin::guard
