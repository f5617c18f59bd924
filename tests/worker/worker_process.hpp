#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/messages.hpp"
#include "platform/child_process.hpp"

namespace orrin::test {

// Which executable plays the worker.
enum class WorkerBinary {
  Product,   // orrin-lirra with the real binding
  Scripted,  // the same worker with the scripted transcriber
};

struct WorkerOptions {
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  bool close_stderr = false;  // otherwise standard error goes to a log file
  std::vector<std::string> arguments = {"--lirra-worker"};
};

// One worker process on pipes, its standard error kept in a temporary file.
class WorkerProcess {
 public:
  explicit WorkerProcess(WorkerBinary binary, WorkerOptions options = {});
  ~WorkerProcess();

  void send(const ipc::Request& request);
  void send_bytes(std::span<const std::uint8_t> bytes);
  void close_input() { child_.close_stdin(); }
  void close_output() { child_.close_stdout(); }

  // The next reply; nullopt at the end of the stream. A bad frame fails the test.
  std::optional<ipc::Reply> next_reply();
  // Every reply up to the end of the stream.
  std::vector<ipc::Reply> replies_until_end();
  // Every byte left on the worker's standard output.
  std::vector<std::uint8_t> remaining_output();

  platform::ExitStatus wait();
  std::string stderr_text() const;

 private:
  std::string log_path_;
  platform::ChildProcess child_;
};

// A Transcribe with n zero samples and the given steering keywords.
ipc::Transcribe transcribe(std::uint64_t id, std::uint64_t session,
                           std::vector<std::string> keywords = {}, std::size_t samples = 160);

}  // namespace orrin::test
