// orrin-transcribe as a user runs it, with the real worker loop around a
// scripted stand-in for the speech model (tests/worker): every output format,
// standard input, every refusal with its exit code, and Ctrl-C.
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chunker/split.hpp"
#include "app/wav/wav_reader.hpp"
#include "platform/child_process.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/wav_builder.hpp"

namespace orrin::test {
namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kTranscriber = ORRIN_TRANSCRIBE;
const std::string kScripted = ORRIN_SCRIPTED_WORKER;

std::string contents(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

class Transcriber : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // 40 s at 22050 Hz stereo: noise with one quiet stretch at 20 s, so it
    // goes out in two pieces cut there.
    std::mt19937 random(5);
    std::uniform_int_distribution<int> value(-8000, 8000);
    std::vector<std::int16_t> frames(2 * 40 * 22050);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const double t = static_cast<double>(i / 2) / 22050.0;
      frames[i] = t > 20.0 && t < 20.5 ? 0 : static_cast<std::int16_t>(value(random));
    }
    const auto bytes = pcm16_wav(2, 22050, frames);
    write(wav_, std::string(bytes.begin(), bytes.end()));
    const auto samples = wav::decode_wav(bytes, wav_.string());
    spans_ = chunker::split(*samples);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ProcessResult transcribe(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), {"--worker", kScripted});
    return run_process(kTranscriber, args, env);
  }
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               fmt::format("orrin-transcribe-test-{}", ::getpid());
  std::filesystem::path wav_ = dir_ / "forty.wav";
  std::vector<chunker::ChunkSpan> spans_;
};

TEST_F(Transcriber, EveryFormatFromTheMergedPieces) {
  ASSERT_EQ(spans_.size(), 2u);
  ASSERT_FALSE(spans_[0].overlaps);
  const double second_start = static_cast<double>(spans_[1].start) / 16000.0;

  const auto text = transcribe({wav_.string()});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, fmt::format("heard {} samples heard {} samples\n", spans_[0].end - spans_[0].start,
                                  spans_[1].end - spans_[1].start));
  EXPECT_THAT(text.err, HasSubstr(": piece 2 done, 40.0 s of 40.0 s, "));

  // The scripted model's words: one per value, 0.5 s apart, with that probability.
  const auto json = transcribe({"-f", "json", "-o", (dir_ / "out.json").string(), "-k", "probs:0.5,nan",
                                "--language", "FR", wav_.string()});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "");
  const auto parsed = nlohmann::json::parse(contents(dir_ / "out.json"));
  EXPECT_EQ(parsed["file"], wav_.string());
  EXPECT_NEAR(parsed["duration"].get<double>(), 40.0, 0.001);
  EXPECT_EQ(parsed["language"], "fr");
  ASSERT_EQ(parsed["pieces"].size(), 2u);
  EXPECT_NEAR(parsed["pieces"][1]["start"].get<double>(), second_start, 0.001);
  EXPECT_EQ(parsed["pieces"][1]["language"], "fr");
  const auto& words = parsed["words"];
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0]["word"], "w0");
  EXPECT_DOUBLE_EQ(words[0]["probability"].get<double>(), 0.5);
  EXPECT_TRUE(words[1]["probability"].is_null());
  EXPECT_NEAR(words[2]["start"].get<double>(), second_start, 0.001);
  EXPECT_NEAR(words[3]["end"].get<double>(), second_start + 1.0, 0.001);

  const auto no_words = transcribe({"-f", "json", "--no-words", wav_.string()});
  ASSERT_EQ(no_words.exit_code, 0) << no_words.err;
  EXPECT_FALSE(nlohmann::json::parse(no_words.out).contains("words"));

  const auto srt = transcribe({"-f", "srt", wav_.string()});
  ASSERT_EQ(srt.exit_code, 0) << srt.err;
  EXPECT_EQ(srt.out, fmt::format("1\n00:00:00,000 --> 00:00:00,500\nheard\n\n2\n{} --> {}\nheard\n\n",
                                 "00:00:" + fmt::format("{:06.3f}", second_start).replace(2, 1, ","),
                                 "00:00:" + fmt::format("{:06.3f}", second_start + 0.5).replace(2, 1, ",")));
  const auto vtt = transcribe({"-f", "vtt", wav_.string()});
  ASSERT_EQ(vtt.exit_code, 0) << vtt.err;
  EXPECT_THAT(vtt.out, testing::StartsWith("WEBVTT\n\n00:00:00.000 --> 00:00:00.500\nheard\n\n"));

  EXPECT_EQ(files(), (std::vector<std::filesystem::path>{"forty.wav", "out.json"}));
}

TEST_F(Transcriber, StandardInputAndSeveralInputs) {
  const auto piped = run_process("/bin/sh", {"-c", "exec \"$0\" --worker \"$1\" -f json - < \"$2\"", kTranscriber,
                                             kScripted, wav_.string()});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const auto parsed = nlohmann::json::parse(piped.out);
  EXPECT_EQ(parsed["file"], "-");
  EXPECT_NEAR(parsed["duration"].get<double>(), 40.0, 0.001);

  const auto two = transcribe({"-q", wav_.string(), wav_.string()});
  ASSERT_EQ(two.exit_code, 0) << two.err;
  EXPECT_EQ(std::ranges::count(two.out, '\n'), 2);
  EXPECT_EQ(two.err, "");
}

TEST_F(Transcriber, WhatTheWorkerIsGiven) {
  // A stand-in worker that notes its environment and open files, then is the scripted worker.
  const auto recorder = dir_ / "recording-worker.sh";
  write(recorder, "#!/bin/sh\nenv > \"$0.env\"\nls -l /proc/$$/fd > \"$0.fds\" 2>&1\nexec \"$ORRIN_TEST_WORKER\"\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  const auto keywords = dir_ / "keywords.txt";
  write(keywords, "# what the scripted model says\ntext:from the file\n\n");
  const auto result = run_process(kTranscriber, {"--worker", recorder.string(), "--threads", "3", "--keywords-file",
                                                 keywords.string(), "-o", (dir_ / "out.txt").string(), wav_.string()},
                                  {"ORRIN_TEST_WORKER=" + kScripted, "SPDLOG_LEVEL="});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(contents(dir_ / "out.txt"), "from the file from the file\n");
  const std::string env = contents(dir_ / "recording-worker.sh.env");
  EXPECT_THAT(env, HasSubstr("\nQUENTA_THREADS=3\n"));
  EXPECT_THAT(env, HasSubstr("\nORRIN_IPC_VERSION=0.0.9\n"));
  // A log filter the user set, even an empty one, is left alone.
  EXPECT_THAT(env, HasSubstr("\nSPDLOG_LEVEL=\n"));
  EXPECT_THAT(contents(dir_ / "recording-worker.sh.fds"), Not(HasSubstr("forty.wav")));
  EXPECT_THAT(contents(dir_ / "recording-worker.sh.fds"), Not(HasSubstr(".partial")));
}

TEST_F(Transcriber, RefusalsAndTheirExitCodes) {
  const auto floats = dir_ / "float.wav";
  const auto bytes = riff({{"fmt ", fmt_payload(3, 1, 16000, 32)}, {"data", std::vector<std::uint8_t>(64)}});
  write(floats, std::string(bytes.begin(), bytes.end()));
  const auto output = (dir_ / "never.txt").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {"usage", {"--format", "doc", wav_.string()}, {}, 2, "orrin-transcribe: unknown format \"doc\""},
      {"missing file", {(dir_ / "gone.wav").string()}, {}, 3, (dir_ / "gone.wav").string() + ": No such file or directory"},
      {"unreadable file", {dir_.string()}, {}, 3, dir_.string() + ": Is a directory"},
      {"not PCM", {floats.string()}, {}, 3, floats.string() + ": want 16-bit PCM, got format 3, 32 bits"},
      {"missing keywords file", {"--keywords-file", (dir_ / "k.txt").string(), wav_.string()}, {}, 3,
       (dir_ / "k.txt").string() + ": No such file or directory"},
      {"worker cannot start", {"--worker", (dir_ / "no-worker").string(), wav_.string()}, {}, 4,
       "orrin-transcribe: cannot start the worker " + (dir_ / "no-worker").string() + ": spawn: "},
      {"worker that is not one", {"--worker", "/bin/true", wav_.string()}, {}, 4,
       "orrin-transcribe: the worker /bin/true did not start: the worker closed its stdout (exit code 0)"},
      {"unavailable", {"-o", output, wav_.string()}, {"ORRIN_TEST_LOAD=fail:no model here\nHelp: load one"}, 4,
       "orrin-transcribe: the worker is unavailable: no model here\nHelp: load one\n"},
      {"a piece fails", {"-o", output, "-k", "fail:engine says no", wav_.string()}, {}, 1,
       ": the piece from 0.00 to " + fmt::format("{:.2f}", static_cast<double>(spans_[0].end) / 16000.0) +
           " s failed: engine says no\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // An explicit --worker comes last and wins.
    if (c.args[0] != "--worker") args.insert(args.begin(), {"--worker", kScripted});
    const auto result = run_process(kTranscriber, args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_EQ(files(), (std::vector<std::filesystem::path>{"float.wav", "forty.wav"}));
}

TEST_F(Transcriber, TheProductWorkerWithoutAModelIsUnavailable) {
  const auto result = run_process(kTranscriber, {"--worker", ORRIN_PRODUCT_WORKER, wav_.string()},
                                  {"QUENTA_LIRRA_WEIGHTS=" + (dir_ / "none.qent").string(), "HF_HUB_OFFLINE=1"});
  EXPECT_EQ(result.exit_code, 4) << result.err;
  EXPECT_THAT(result.err, HasSubstr("orrin-transcribe: the worker is unavailable: "));
  EXPECT_THAT(result.err, HasSubstr("Help: "));
}

// Runs the transcriber on the 40 s file with each piece taking piece_ms, and
// interrupts it once the first piece has begun. Returns its standard error.
std::string interrupted_run(const std::filesystem::path& dir, const std::filesystem::path& wav, int piece_ms) {
  const auto started = dir / "started";
  platform::SpawnOptions options;
  options.arguments = {"--worker", kScripted, "-o", (dir / "out.txt").string(), "-k", "touch:" + started.string(),
                       "-k", fmt::format("sleep:{}", piece_ms), wav.string()};
  options.environment = {{"SPDLOG_LEVEL", "info"}};
  options.stderr_target = platform::StderrToFile{(dir / "err.txt").string()};
  auto child = platform::ChildProcess::spawn(kTranscriber, options);
  if (!child) return "spawn: " + child.error();
  for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(started)) return "the first piece did not begin";
  // A process started with Ctrl-C ignored (a background job of a script)
  // passes that on, and an ignored signal never arrives: then SIGTERM stands in.
  struct sigaction inherited {};
  ::sigaction(SIGINT, nullptr, &inherited);
  const int signal = inherited.sa_handler == SIG_IGN ? SIGTERM : SIGINT;
  ::kill(child->id(), signal);
  const auto status = child->wait();
  std::filesystem::remove(started);
  const std::string err = contents(dir / "err.txt");
  std::filesystem::remove(dir / "err.txt");
  if (!status || status->code != 128 + signal) return "not ended by the signal: " + err;
  return err;
}

TEST_F(Transcriber, CtrlCCancelsTheQueueShutsTheWorkerDownAndWritesNothing) {
  const std::string err = interrupted_run(dir_, wav_, 1500);
  EXPECT_THAT(err, HasSubstr("orrin-transcribe: interrupted\n"));
  // The piece in hand was finished, the queued one refused unheard, and the
  // worker ended by itself before the transcriber did.
  std::size_t chunks = 0;
  for (std::size_t at = err.find("s chunk in"); at != std::string::npos; at = err.find("s chunk in", at + 1)) ++chunks;
  EXPECT_EQ(chunks, 1u) << err;
  EXPECT_THAT(err, HasSubstr("lirra worker exiting"));
  EXPECT_THAT(err, Not(HasSubstr("piece 2 done")));
  EXPECT_EQ(files(), std::vector<std::filesystem::path>{"forty.wav"});
}

TEST_F(Transcriber, CtrlCDoesNotWaitForAStuckPiece) {
  // The piece would take a minute: the worker is killed 10 s after Ctrl-C.
  const std::string err = interrupted_run(dir_, wav_, 60000);
  EXPECT_THAT(err, HasSubstr("orrin-transcribe: interrupted\n"));
  EXPECT_THAT(err, Not(HasSubstr("s chunk in")));
  EXPECT_THAT(err, Not(HasSubstr("lirra worker exiting")));
  EXPECT_EQ(files(), std::vector<std::filesystem::path>{"forty.wav"});
}

}  // namespace
}  // namespace orrin::test
