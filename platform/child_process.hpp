#pragma once

#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fd_stream.hpp"
#include "platform/unique_fd.hpp"

namespace orrin::platform {

// Where a child's standard error goes.
struct InheritStderr {};
struct StderrToFile {
  std::string path;  // created or truncated
};
struct CloseStderr {};

struct SpawnOptions {
  std::vector<std::string> arguments;  // after the program path
  // Applied in order over a copy of this process's environment: a value sets
  // the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::variant<InheritStderr, StderrToFile, CloseStderr> stderr_target = InheritStderr{};
  // A process group of its own: signals sent to this process's group (a
  // terminal's Ctrl-C) do not reach the child.
  bool own_process_group = false;
};

struct ExitStatus {
  std::optional<int> code;    // present when the child exited
  std::optional<int> signal;  // present when a signal ended it
  bool operator==(const ExitStatus&) const = default;
};

// A child process whose standard input and output are pipes held by this
// process. Dropping it closes both pipe ends and waits for the child after
// killing it if it still runs, unless it was released.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(const std::string& program,
                                                        const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t id() const { return pid_; }

  // The child's standard input; empty after close_stdin().
  ByteSink* stdin_sink() { return input_ ? &*input_ : nullptr; }
  void close_stdin() { input_.reset(); }
  // The child's standard output; stops being valid after close_stdout().
  ByteSource& stdout_source() { return *output_; }
  void close_stdout() { output_.reset(); }

  std::expected<ExitStatus, std::string> wait();
  // nullopt while the child still runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  std::expected<void, std::string> kill();

  // Closes both pipes and lets the child run on without waiting for it: a
  // worker sees its input end and finishes by itself.
  void release();

 private:
  ChildProcess(pid_t pid, UniqueFd input, UniqueFd output);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::optional<FdSink> input_;
  std::optional<FdSource> output_;
};

// The path of the running executable.
std::expected<std::string, std::string> current_executable_path();

}  // namespace orrin::platform
