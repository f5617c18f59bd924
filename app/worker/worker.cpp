#include "app/worker/worker.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "app/guard/guard.hpp"
#include "app/ipc/handshake.hpp"
#include "app/logging/logging.hpp"
#include "app/worker/worker_loop.hpp"
#include "platform/fd_stream.hpp"
#include "platform/stream_isolation.hpp"

namespace orrin::worker {
namespace {

std::optional<std::string_view> version_variable() {
  const char* value = std::getenv(std::string(ipc::kVersionVariable).c_str());
  // An unset variable stays distinct from one that is set but empty, which yields an empty view.
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

int run(const TranscriberLoader& load) {
  auto log = log::get(log::kStdio);

  auto isolated = platform::isolate_frame_stream();
  if (!isolated) {
    log->error("lirra worker: cannot isolate the IPC stream: {}", isolated.error());
    return 0;
  }
  if (!isolated->stdout_redirected) log->warn("lirra worker: stdout still shares the frame pipe");
  log->debug("lirra worker: frames on handle {:#x}", isolated->frames.get());
  platform::FdSink frames(std::move(isolated->frames));

  if (auto handshake = ipc::check_version(version_variable()); !handshake) {
    log->error("lirra worker: {}; exiting", handshake.error());
    (void)ipc::write_frame(frames, ipc::Reply{ipc::Unavailable{std::string(ipc::kRestartReason)}});
    return ipc::kStaleExitCode;
  }

  const guard::GuardSettings guard = guard::read_guard_settings();
  log->info("{}", guard::start_up_line(guard));

  EngineState engine = load();
  log->info("lirra worker: engine pool sized by the engine (interposed: false)");

  run_loop(std::move(engine), guard, std::make_unique<platform::FdSource>(STDIN_FILENO), frames);
  return 0;
}

}  // namespace orrin::worker
