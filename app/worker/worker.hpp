#pragma once

#include "app/worker/transcriber.hpp"

namespace orrin::worker {

// Runs the transcription worker on the process's standard streams, with the
// speech model that load provides, and returns the exit code: 3 after a
// stale version handshake, otherwise 0.
int run(const TranscriberLoader& load);

}  // namespace orrin::worker
