/*
 * Starts a worker executable as a child process and lets a test talk to it over pipes, in framed
 * messages or raw bytes. Requests go to the child's standard input, and replies are read from its
 * standard output until the stream ends. Standard error normally goes to a log file of its own,
 * which can be read back as text until the object is destroyed. Broken input or output is reported
 * as a test failure, while a failed start or wait throws.
 */
#include "tests/worker/worker_process.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/ipc/codec.hpp"
#include "app/ipc/frame.hpp"

namespace orrin::test {
namespace {

// The process id keeps parallel test programs apart and the counter keeps workers within one
// program apart: process 812 gets orrin-worker-test-812-0.log, then 812-1.
std::string fresh_log_path() {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          fmt::format("orrin-worker-test-{}-{}.log", ::getpid(), counter++))
      .string();
}

platform::ChildProcess start(WorkerBinary binary, const WorkerOptions& options,
                             const std::string& log_path) {
  platform::SpawnOptions spawn;
  spawn.arguments = options.arguments;
  spawn.environment = options.environment;
  if (options.close_stderr) {
    spawn.stderr_target = platform::CloseStderr{};
  } else {
    spawn.stderr_target = platform::StderrToFile{log_path};
  }
  const std::string program =
      binary == WorkerBinary::Product ? ORRIN_PRODUCT_WORKER : ORRIN_SCRIPTED_WORKER;
  auto child = platform::ChildProcess::spawn(program, spawn);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
  return std::move(*child);
}

}  // namespace

// log_path_ must stay declared before child_, because members are initialised in declaration order
// and start() reads the path.
WorkerProcess::WorkerProcess(WorkerBinary binary, WorkerOptions options)
    : log_path_(fresh_log_path()), child_(start(binary, options, log_path_)) {}

WorkerProcess::~WorkerProcess() {
  std::error_code ignored;
  std::filesystem::remove(log_path_, ignored);
}

void WorkerProcess::send(const ipc::Request& request) {
  // A failed ASSERT leaves only this function, so the calling test carries on unless it checks for
  // the failure.
  ASSERT_NE(child_.stdin_sink(), nullptr);
  auto written = ipc::write_frame(*child_.stdin_sink(), request);
  ASSERT_TRUE(written) << written.error().message;
}

void WorkerProcess::send_bytes(std::span<const std::uint8_t> bytes) {
  ASSERT_NE(child_.stdin_sink(), nullptr);
  auto written = child_.stdin_sink()->write_all(bytes);
  ASSERT_TRUE(written) << written.error().message;
}

std::optional<ipc::Reply> WorkerProcess::next_reply() {
  auto frame = ipc::read_reply(child_.stdout_source());
  if (!frame) {
    ADD_FAILURE() << "bad reply frame: " << frame.error().message;
    return std::nullopt;
  }
  return std::move(*frame);
}

// A bad frame also ends the loop, so the replies before it are still returned and the test is
// marked failed.
std::vector<ipc::Reply> WorkerProcess::replies_until_end() {
  std::vector<ipc::Reply> replies;
  while (auto reply = next_reply()) replies.push_back(std::move(*reply));
  return replies;
}

std::vector<std::uint8_t> WorkerProcess::remaining_output() {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = child_.stdout_source().read(buffer);
    // A read error ends the collection just as the end of the stream does, keeping the bytes
    // gathered so far.
    if (!got || *got == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + *got);
  }
}

platform::ExitStatus WorkerProcess::wait() {
  auto status = child_.wait();
  if (!status) throw std::runtime_error("wait failed: " + status.error());
  return *status;
}

// Reopens the file on each call, so it shows what has been written by then; a log that cannot be
// opened gives an empty string.
std::string WorkerProcess::stderr_text() const {
  std::ifstream file(log_path_, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

ipc::Transcribe transcribe(std::uint64_t id, std::uint64_t session,
                           std::vector<std::string> keywords, std::size_t samples) {
  return ipc::Transcribe{id, std::vector<float>(samples, 0.0f), std::nullopt,
                         std::move(keywords), session};
}

}  // namespace orrin::test
