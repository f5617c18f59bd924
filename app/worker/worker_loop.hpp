#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/guard/guard.hpp"
#include "app/ipc/frame.hpp"
#include "app/worker/transcriber.hpp"

namespace orrin::worker {

// The loaded model, or the text of its load failure.
using EngineState = std::expected<std::unique_ptr<Transcriber>, std::string>;

// Announces Ready or Unavailable on frames, starts the request reader on
// input and serves requests until Shutdown, the end of input or a failed
// reply write. The reader thread is left running.
void run_loop(EngineState engine, const guard::GuardSettings& guard,
              std::unique_ptr<ipc::ByteSource> input, ipc::ByteSink& frames);

}  // namespace orrin::worker
