#pragma once

namespace orrin::worker {

// Runs the transcription worker on the process's standard streams and returns
// the exit code (the worker ends the process itself only on a stale handshake).
int run();

}  // namespace orrin::worker
