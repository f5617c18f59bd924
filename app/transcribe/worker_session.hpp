#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/chunker/merge.hpp"
#include "app/transcribe/file_transcript.hpp"
#include "app/transcribe/progress.hpp"
#include "app/wav/wav_stream.hpp"
#include "app/worker_client/worker_child.hpp"

namespace orrin::transcribe {

// Why a run stopped: the exit code and the message for standard error.
struct Failure {
  int exit_code = 1;
  std::string message;
};

// What every request of the run carries.
struct RequestSettings {
  std::optional<std::string> language;
  std::vector<std::string> keywords;
};

// The conversation with one orrin-lirra worker for the whole run. Pieces go
// out as the recording is read, with at most two in the worker's hands (one
// being transcribed, one waiting), so neither side holds more than a few
// pieces of audio however long the recording is.
class WorkerSession {
 public:
  // Starts the worker and waits for Ready.
  std::expected<void, Failure> start(const std::string& program, const worker_client::WorkerChild::Environment& extra);

  // Transcribes one input to the end and merges its pieces.
  std::expected<FileTranscript, Failure> transcribe(wav::WavStream& stream, const std::string& source,
                                                    const RequestSettings& settings, Progress& progress);

  // After the last input: Shutdown, and the worker's exit within 10 s.
  std::expected<void, Failure> finish();

  // From another thread (Ctrl-C): the worker is told to drop what is queued
  // (Cancel) and to end (Shutdown); the run stops at its next step with the
  // exit code 128 + signal. A worker that has not answered within 10 s is
  // killed, so that a stuck piece cannot hold the run.
  void interrupt(int signal);
  std::optional<Failure> interrupted() const;

  // Ends a worker that is still running after a failure: Cancel, Shutdown,
  // its exit awaited (killed after 10 s).
  ~WorkerSession();

 private:
  struct InFlight {
    std::uint64_t id;
    chunker::ChunkSpan span;
  };
  std::expected<void, Failure> send(const ipc::Request& request);
  std::expected<ipc::Reply, std::string> receive();
  void mark_ended();
  std::expected<void, Failure> take_reply(std::vector<InFlight>& in_flight, std::vector<chunker::ChunkResult>& results,
                                          const std::string& source);
  void stop_worker_locked();
  Failure stopped(std::string message) const;

  // Guards the worker's input (frames from both threads never interleave)
  // and the flags below.
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<worker_client::WorkerChild> child_;
  bool stop_sent_ = false;
  bool ended_ = false;       // the worker's exit has been waited for
  bool in_receive_ = false;  // waiting for a reply: the worker has not been waited for
  std::atomic<int> signal_{0};
  std::uint64_t next_id_ = 1;
  std::jthread stop_deadline_;  // last: stopped before the rest goes
};

}  // namespace orrin::transcribe
