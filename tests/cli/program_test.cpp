// Runs the built executable and checks what it writes where, and its exit code.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/run_process.hpp"
#include "tests/support/wav_builder.hpp"

namespace orrin {
namespace {

using test::run_process;

// The build must define ORRIN_LIRRA_EXE as a string holding the path of the executable.
constexpr const char* kExe = ORRIN_LIRRA_EXE;
// Compared as a whole, newline included, so any change to the usage text must be repeated here.
constexpr const char* kUsage = "usage: orrin-lirra [--lirra-worker | --self-test <wav> [--expect <word>]]\n";

TEST(Program, VersionGoesToStandardOutput) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--self-test", "x.wav"}, {"--version", "-v"}}) {
    const auto r = run_process(kExe, args);
    EXPECT_EQ(r.exit_code, 0);
    // The version is written out here and in the next test, so a new version number has to be
    // changed in both.
    EXPECT_EQ(r.out, "orrin-lirra 0.0.9\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Program, LoggingVariablesNeverReachStandardOutput) {
  // The third argument sets environment variables that ask for verbose logging. Standard output
  // must still hold the version line alone; standard error is left unchecked.
  const auto r = run_process(kExe, {"--version"}, {"SPDLOG_LEVEL=debug,orrin_lirra::worker=trace", "ORRIN_LOG_STYLE=always"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "orrin-lirra 0.0.9\n");
}

// Code 2 is kept for arguments that select no mode; a self-test that starts and fails gives 1
// instead. Usage goes to standard error, so standard output stays empty.
TEST(Program, UnrecognisedArgumentsGiveUsageAndCode2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--self-test"}, {"--VERSION"}, {"--Version"}, {"-v"}, {"-V"}, {"--version=0.0.9"},
      {"--LIRRA-WORKER"}, {"--lirra-worker=1"}, {"--self-test=a.wav"}, {"--SELF-TEST", "a.wav"},
      {"-h"}, {"--help"}, {"worker"}, {""}, {"a.wav", "--self-test"}, {"--expect", "word"},
  };
  for (const auto& args : cases) {
    const auto r = run_process(kExe, args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err, kUsage) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

class SelfTestProgram : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directory.
    // Tests within one process reuse the name, which works because TearDown removes the directory
    // after each.
    dir_ = std::filesystem::temp_directory_path() / ("orrin-cli-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child process opens the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(SelfTestProgram, MissingFileFailsWithItsPath) {
  // The directory exists but this file is never created, so opening it fails.
  const auto missing = (dir_ / "missing.wav").string();
  const auto r = run_process(kExe, {"--self-test", missing, "--expect", "fox"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "SELF-TEST FAILED: " + missing + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(SelfTestProgram, ExpectRightAfterSelfTestIsTheWavPath) {
  // The word after --self-test is taken as the path even when it looks like an option. The path is
  // relative, so the test relies on the working directory having no file called --expect.
  const auto r = run_process(kExe, {"--self-test", "--expect", "fox"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "SELF-TEST FAILED: --expect: No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(SelfTestProgram, AnnouncesTheRecordingLength) {
  // 88200 samples in two channels are 44100 frames, which is 1.00 s at 44100 Hz. Counting samples
  // instead of frames would announce 2.00 s.
  std::vector<std::int16_t> stereo(2 * 44100, 1000);
  const auto path = write_file("stereo.wav", test::pcm16_wav(2, 44100, stereo));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--self-test", path}, {"--self-test", path, "--expect"}}) {
    const auto r = run_process(kExe, args);
    // Both runs must fail after the length line. Only that line and the failure prefix are fixed;
    // the reason that follows is left open.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("self-test: " + path + ": 1.00s of audio\n")) << r.err;
    EXPECT_NE(r.err.find("SELF-TEST FAILED: "), std::string::npos) << r.err;
  }
}

TEST_F(SelfTestProgram, RefusedFormatIsTheFailureText) {
  // Format 3 with 32 bits per sample; the four data bytes make one such sample.
  auto file = test::riff({{"fmt ", test::fmt_payload(3, 1, 16000, 32)}, {"data", {0, 0, 0, 0}}});
  const auto path = write_file("float.wav", file);
  const auto r = run_process(kExe, {"--self-test", path});
  EXPECT_EQ(r.exit_code, 1);
  // The whole of standard error is compared, so no length line may come before the refusal.
  EXPECT_EQ(r.err, "SELF-TEST FAILED: " + path + ": want 16-bit PCM, got format 3, 32 bits\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace orrin
