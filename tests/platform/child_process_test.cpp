#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/child_process.hpp"

namespace orrin::platform {
namespace {

std::string read_all(ByteSource& source) {
  std::string text;
  std::uint8_t buffer[256];
  while (auto got = source.read(buffer)) {
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return text;
}

// Replaces the arguments in options and keeps its other settings; a failed spawn throws, which
// gtest reports as a failure.
ChildProcess shell(const std::string& script, SpawnOptions options = {}) {
  options.arguments = {"-c", script};
  auto child = ChildProcess::spawn("/bin/sh", options);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

TEST(ChildProcess, PipesStandardInputAndOutput) {
  auto child = shell("tr a-z A-Z; exit 4");
  const std::string text = "hello child";
  ASSERT_TRUE(child.stdin_sink()->write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  // tr reads until its input ends, so without this close read_all() would wait forever.
  child.close_stdin();
  EXPECT_EQ(read_all(child.stdout_source()), "HELLO CHILD");
  EXPECT_EQ(child.wait(), (ExitStatus{4, std::nullopt}));
}

TEST(ChildProcess, InheritsOnlyItsThreeStreams) {
  // A descriptor this process left inheritable must not reach the child. It is
  // moved high so that it cannot share a number with ls's own directory handle.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int inheritable = ::fcntl(ends[0], F_DUPFD, 200);
  ASSERT_GE(inheritable, 200);
  auto child = shell("ls /proc/self/fd");
  const std::string listing = read_all(child.stdout_source());
  EXPECT_EQ(child.wait(), (ExitStatus{0, std::nullopt}));
  for (int fd : {ends[0], ends[1], inheritable}) ::close(fd);
  EXPECT_NE(listing.find("2\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(std::to_string(inheritable) + "\n"), std::string::npos) << listing;
}

TEST(ChildProcess, SetsAndRemovesEnvironmentVariables) {
  ::setenv("ORRIN_CHILD_TEST_REMOVED", "still here", 1);
  SpawnOptions options;
  options.environment = {{"ORRIN_CHILD_TEST_SET", "new value"},
                         {"ORRIN_CHILD_TEST_REMOVED", std::nullopt}};
  // ${NAME-unset} falls back only when the variable is absent, not when it is empty, so this
  // proves real removal.
  auto child = shell("echo \"[$ORRIN_CHILD_TEST_SET][${ORRIN_CHILD_TEST_REMOVED-unset}]\"", options);
  child.close_stdin();
  EXPECT_EQ(read_all(child.stdout_source()), "[new value][unset]\n");
  EXPECT_EQ(child.wait()->code, 0);
  ::unsetenv("ORRIN_CHILD_TEST_REMOVED");
}

TEST(ChildProcess, PollsAndKills) {
  // exec puts sleep in the shell's own process, so the kill hits sleep itself.
  auto child = shell("exec sleep 30");
  EXPECT_EQ(child.try_wait().value(), std::nullopt);
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait(), (ExitStatus{std::nullopt, SIGKILL}));
  // A process can be reaped only once, so the status from wait() has to be remembered for later
  // calls.
  EXPECT_EQ(child.try_wait().value(), (ExitStatus{std::nullopt, SIGKILL}));
}

// The parent ignores SIGPIPE (its sinks need that); the child must not inherit it.
TEST(ChildProcess, ChildGetsDefaultSigpipe) {
  // Ignored signals stay ignored across exec, unlike handlers, so the child's disposition must be
  // reset explicitly.
  ignore_broken_pipe_signal();
  auto child = shell("grep SigIgn /proc/self/status");
  child.close_stdin();
  const std::string status = read_all(child.stdout_source());
  EXPECT_EQ(child.wait()->code, 0);
  // grep's own mask: bit 13 (SIGPIPE, value 0x1000) must be clear.
  const auto hex = status.substr(status.find(':') + 1);
  EXPECT_EQ(std::stoull(hex, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST(ChildProcess, StderrCanBeClosed) {
  SpawnOptions options;
  options.stderr_target = CloseStderr{};
  // With descriptor 2 closed the redirection itself fails, so the shell takes the || branch.
  auto child = shell("echo to-stderr >&2 && echo wrote || echo failed", options);
  child.close_stdin();
  EXPECT_EQ(read_all(child.stdout_source()), "failed\n");
  child.wait();
}

// A released child is not killed: it sees its input end and finishes its own way.
TEST(ChildProcess, ReleasedChildRunsOnToItsEnd) {
  const std::string marker = ::testing::TempDir() + "orrin-released-" + std::to_string(::getpid());
  std::remove(marker.c_str());
  {
    auto child = shell("cat >/dev/null; sleep 0.2; echo finished > '" + marker + "'");
    child.release();
  }
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(marker);
    std::getline(in, text);
  }
  EXPECT_EQ(text, "finished");
  std::remove(marker.c_str());
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto child = ChildProcess::spawn("/nonexistent/orrin-program", {});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
}

TEST(CurrentExecutable, IsThisTest) {
  auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->ends_with("/platform_test")) << *path;
}

}  // namespace
}  // namespace orrin::platform
