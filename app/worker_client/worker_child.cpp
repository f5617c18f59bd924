#include "app/worker_client/worker_child.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/ipc/frame.hpp"
#include "app/ipc/handshake.hpp"

namespace orrin::worker_client {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);
constexpr auto kPollPause = std::chrono::milliseconds(20);

}  // namespace

std::expected<WorkerChild, std::string> WorkerChild::start(const std::string& program, const std::string& version,
                                                          const Environment& extra, bool own_process_group) {
  platform::SpawnOptions options;
  options.arguments = {"--lirra-worker"};
  options.environment = {{std::string(ipc::kVersionVariable), version}};
  // A local archive is used as it is: nothing is downloaded.
  if (const char* weights = std::getenv("QUENTA_LIRRA_WEIGHTS")) {
    options.environment.emplace_back("QUENTA_LIRRA_WEIGHTS", weights);
    options.environment.emplace_back("HF_HUB_OFFLINE", "1");
  }
  options.environment.insert(options.environment.end(), extra.begin(), extra.end());
  options.own_process_group = own_process_group;
  auto child = platform::ChildProcess::spawn(program, options);
  if (!child) return std::unexpected("spawn: " + child.error());
  if (child->stdin_sink() == nullptr) return std::unexpected(std::string("no stdin"));
  return WorkerChild(std::move(*child));
}

WorkerChild::~WorkerChild() {
  if (!ended_) child_.release();
}

std::expected<void, std::string> WorkerChild::send(const ipc::Request& request) {
  ipc::ByteSink* input = child_.stdin_sink();
  if (input == nullptr) return std::unexpected(std::string("write: no stdin"));
  if (auto written = ipc::write_frame(*input, request); !written) {
    return std::unexpected("write: " + written.error().message);
  }
  return {};
}

std::expected<ipc::Reply, std::string> WorkerChild::receive() {
  auto reply = ipc::read_reply(child_.stdout_source());
  if (!reply) return std::unexpected("read: " + reply.error().message);
  if (!*reply) return std::unexpected(std::string("the worker closed its stdout"));
  return std::move(**reply);
}

std::expected<platform::ExitStatus, std::string> WorkerChild::shut_down() {
  const auto asked = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child_.try_wait();
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status) {
      ended_ = true;
      return **status;
    }
    if (std::chrono::steady_clock::now() - asked > kShutdownLimit) {
      (void)child_.kill();
      (void)child_.wait();
      ended_ = true;
      return std::unexpected(std::string("the worker did not exit after Shutdown"));
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace orrin::worker_client
