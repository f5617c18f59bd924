#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/ipc/messages.hpp"
#include "platform/child_process.hpp"

namespace orrin::worker_client {

// A worker started by a client of this program (the self-test, the command-line
// transcriber), speaking frames over its pipes. Dropping
// it releases the worker (its pipes closed, so it sees its input end and
// exits by itself); only shut_down() kills, and only a worker that outstays
// the limit.
class WorkerChild {
 public:
  using Environment = decltype(platform::SpawnOptions::environment);

  // program: the executable to start with --lirra-worker; version: the
  // ORRIN_IPC_VERSION it is given; extra: further settings applied last, and
  // own_process_group keeps a terminal's Ctrl-C from reaching the worker, so
  // that the client can end it with Shutdown.
  static std::expected<WorkerChild, std::string> start(const std::string& program, const std::string& version,
                                                       const Environment& extra = {},
                                                       bool own_process_group = false);

  WorkerChild(WorkerChild&&) = default;
  ~WorkerChild();

  std::expected<void, std::string> send(const ipc::Request& request);
  std::expected<ipc::Reply, std::string> receive();

  pid_t id() const { return child_.id(); }
  // Ends it at once (nothing when it has already been waited for).
  std::expected<void, std::string> kill() { return child_.kill(); }
  std::expected<platform::ExitStatus, std::string> wait() { return child_.wait(); }
  // After Shutdown: polls every 20 ms; a worker still running after 10 s is
  // killed and reported.
  std::expected<platform::ExitStatus, std::string> shut_down();

 private:
  explicit WorkerChild(platform::ChildProcess child) : child_(std::move(child)) {}

  platform::ChildProcess child_;
  bool ended_ = false;
};

}  // namespace orrin::worker_client
