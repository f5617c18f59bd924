// The self-test drives a worker process through the whole conversation: the
// real worker loop with a scripted transcriber, or a worker that misbehaves.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/self_test/self_test.hpp"
#include "tests/support/wav_builder.hpp"

namespace orrin::self_test {
namespace {

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "orrin-self-test-" + std::to_string(::getpid()) + "-" + name;
}

std::string write_wav(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

struct Outcome {
  std::expected<void, std::string> result;
  std::string summary;
};

Outcome run_with(const std::string& worker, const std::string& wav, const std::optional<std::string>& expected) {
  Outcome outcome;
  outcome.result = run(wav, expected, {worker, [&](std::string_view line) { outcome.summary += line; }});
  return outcome;
}

// 40 s of silence: cut at 18.05 s into pieces of 288800 and 351200 samples,
// which the scripted transcriber reports as "heard N samples".
const std::string& forty_seconds() {
  static const std::string path = write_wav("40s.wav", test::pcm16_wav(1, 16000, std::vector<std::int16_t>(640000)));
  return path;
}

TEST(SelfTestConversation, PassesAgainstTheWorkerLoop) {
  const auto outcome = run_with(ORRIN_SCRIPTED_WORKER, forty_seconds(), "HEARD 351200");
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  const std::regex line(
      R"(\{"version":"0\.0\.9","target":"x86_64-linux","audio_s":40\.00,"chunks":2,"ready_ms":\d+,"decode_ms":\d+,)"
      R"("rtf":\d+\.\d{3},"language":null,"words":2,"transcript":"heard 288800 samples heard 351200 samples",)"
      R"("biased_ms":\d+,"biased_transcript":"heard 288800 samples","worker_exit":0,"matched":true\}\n)");
  EXPECT_TRUE(std::regex_match(outcome.summary, line)) << outcome.summary;
}

TEST(SelfTestConversation, FailsWhenTheExpectedWordIsMissing) {
  const auto outcome = run_with(ORRIN_SCRIPTED_WORKER, forty_seconds(), "zebra");
  EXPECT_EQ(outcome.result, std::unexpected(std::string("transcript does not contain Some(\"zebra\")")));
  EXPECT_TRUE(outcome.summary.ends_with(",\"worker_exit\":0,\"matched\":false}\n")) << outcome.summary;
}

// A recording without samples has no first piece to bias: the self-test
// finishes the conversation and fails on the empty transcript.
TEST(SelfTestConversation, AnEmptyRecordingFailsInOrder) {
  const std::string wav = write_wav("empty.wav", test::pcm16_wav(1, 16000, {}));
  const auto outcome = run_with(ORRIN_SCRIPTED_WORKER, wav, std::nullopt);
  EXPECT_EQ(outcome.result, std::unexpected(std::string("empty transcript")));
  EXPECT_NE(outcome.summary.find("\"audio_s\":0.00,\"chunks\":0,"), std::string::npos) << outcome.summary;
  EXPECT_NE(outcome.summary.find("\"words\":0,\"transcript\":\"\",\"biased_ms\":0,\"biased_transcript\":\"\","
                                 "\"worker_exit\":0,"),
            std::string::npos)
      << outcome.summary;
}

// A worker that does not refuse the wrong version fails the self-test, and is
// released rather than killed: it sees its input end and finishes by itself.
TEST(SelfTestConversation, AWorkerThatAcceptsTheStaleVersionFails) {
  const std::string ended = temp_path("ended");
  std::remove(ended.c_str());
  ::setenv("ORRIN_TEST_ENDED", ended.c_str(), 1);
  const auto outcome = run_with(ORRIN_READY_ALWAYS_WORKER, forty_seconds(), std::nullopt);
  ::unsetenv("ORRIN_TEST_ENDED");
  EXPECT_EQ(outcome.result, std::unexpected(std::string("stale handshake: expected the notice, got Ready")));
  EXPECT_TRUE(outcome.summary.empty());
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = std::ifstream(ended).good();
  }
  EXPECT_TRUE(seen) << "the released worker never reached the end of its input";
  std::remove(ended.c_str());
}

TEST(SelfTestConversation, FailuresBeforeAnyWorker) {
  EXPECT_EQ(run_with(ORRIN_SCRIPTED_WORKER, "/nonexistent/orrin.wav", std::nullopt).result,
            std::unexpected(std::string("/nonexistent/orrin.wav: No such file or directory")));
  const auto spawn = run_with("/nonexistent/orrin-lirra", forty_seconds(), std::nullopt).result;
  ASSERT_FALSE(spawn);
  EXPECT_TRUE(spawn.error().starts_with("spawn: ")) << spawn.error();
}

}  // namespace
}  // namespace orrin::self_test
