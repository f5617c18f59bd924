#include <gtest/gtest.h>

#include "app/self_test/summary.hpp"

namespace orrin::self_test {
namespace {

TEST(SelfTestSummary, MembersInOrderWithoutSpaces) {
  Summary s;
  s.version = "0.0.9";
  s.target = "x86_64-linux";
  s.audio_s = 31.456f;
  s.chunks = 2;
  s.ready_ms = 412;
  s.decode_ms = 6789;
  s.rtf = 0.21584f;
  s.language = "en";
  s.words = 57;
  s.transcript = "say \"hi\"\\ now\n\x01 — ok";
  s.biased_ms = 3001;
  s.biased_transcript = "";
  s.worker_exit = -9;
  s.matched = true;
  EXPECT_EQ(summary_line(s),
            "{\"version\":\"0.0.9\",\"target\":\"x86_64-linux\",\"audio_s\":31.46,\"chunks\":2,\"ready_ms\":412,"
            "\"decode_ms\":6789,\"rtf\":0.216,\"language\":\"en\",\"words\":57,"
            "\"transcript\":\"say \\\"hi\\\"\\\\ now\\n\\u0001 — ok\",\"biased_ms\":3001,\"biased_transcript\":\"\","
            "\"worker_exit\":-9,\"matched\":true}\n");
  s.language.reset();
  s.matched = false;
  s.worker_exit = 0;
  const std::string line = summary_line(s);
  EXPECT_NE(line.find(",\"language\":null,"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(",\"worker_exit\":0,\"matched\":false}\n")) << line;
}

TEST(SelfTestSummary, TargetIsThisBuilds) {
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(build_target(), "x86_64-linux");
#endif
}

TEST(SelfTestSummary, WorkerExitForms) {
  const std::tuple<platform::ExitStatus, std::int64_t, std::string> cases[] = {
      {{0, std::nullopt}, 0, "exit code: 0"},
      {{3, std::nullopt}, 3, "exit code: 3"},
      {{static_cast<int>(0xC0000005u), std::nullopt}, static_cast<int>(0xC0000005u), "exit code: 0xc0000005"},
      {{std::nullopt, 9}, -9, "signal: 9"},
  };
  for (const auto& [status, number, form] : cases) {
    EXPECT_EQ(exit_number(status), number);
    EXPECT_EQ(display_form(status), form);
  }
}

TEST(SelfTestSummary, ExpectedWordMatchesInAnyLetterCase) {
  const std::tuple<std::string, std::optional<std::string>, bool> cases[] = {
      {"The quick brown fox", std::nullopt, true},
      {"The quick brown fox", "", true},
      {"The quick brown fox", "QUICK", true},
      {"the QUICK brown fox", "Quick", true},
      {"À L'ÉCOLE", "école", true},
      {"ΟΔΟΣ", "οδος", true},  // a final sigma, lower-cased in context
      {"The quick brown fox", "slow", false},
      {"", "fox", false},
  };
  for (const auto& [transcript, word, matched] : cases) {
    EXPECT_EQ(transcript_matches(transcript, word), matched) << transcript << " / " << word.value_or("(none)");
  }
}

}  // namespace
}  // namespace orrin::self_test
