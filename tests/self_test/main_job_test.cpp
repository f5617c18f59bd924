// The README's main job: the product's self-test on the shipped recording
// with the shipped model passes and prints its summary line.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_process.hpp"

namespace orrin::test {
namespace {

using ::testing::HasSubstr;

TEST(MainJob, SelfTestPassesOnTheShippedRecording) {
  const auto result = run_process(ORRIN_PRODUCT, {"--self-test", ORRIN_SOURCE_DIR "/samples/everyday-en.wav", "--expect", "market"},
                                  {"QUENTA_LIRRA_WEIGHTS=" ORRIN_SOURCE_DIR "/models/lirra.qent", "QUENTA_THREADS=2"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::regex line(
      R"(\{"version":"0\.0\.9","target":"x86_64-linux","audio_s":33\.36,"chunks":2,"ready_ms":\d+,"decode_ms":\d+,)"
      R"("rtf":\d+\.\d{3},"language":"en","words":\d+,"transcript":"[^"]*market[^"]*","biased_ms":\d+,)"
      R"("biased_transcript":"[^"]+","worker_exit":0,"matched":true\}\n)");
  EXPECT_TRUE(std::regex_match(result.out, line)) << result.out;
  EXPECT_THAT(result.err, HasSubstr("self-test: stale handshake ok (exit 3)\n"));
  EXPECT_THAT(result.err, HasSubstr("self-test: worker ready in "));
}

}  // namespace
}  // namespace orrin::test
