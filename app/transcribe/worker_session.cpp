#include "app/transcribe/worker_session.hpp"

#include <chrono>

#include <fmt/core.h>

#include "app/chunker/merge.hpp"
#include "app/ipc/codec.hpp"
#include "app/transcribe/exit_codes.hpp"
#include "app/transcribe/piece_cutter.hpp"
#include "app/version.hpp"

namespace orrin::transcribe {
namespace {

// Every request of a run belongs to one session, so that one Cancel drops
// whatever is queued.
constexpr std::uint64_t kSession = 1;
constexpr std::size_t kMostInFlight = 2;
constexpr double kSampleRate = 16000.0;
constexpr auto kStopLimit = std::chrono::seconds(10);

std::string exit_text(const platform::ExitStatus& status) {
  if (status.code) return fmt::format("exit code {}", *status.code);
  if (status.signal) return fmt::format("signal {}", *status.signal);
  return "an unknown status";
}

}  // namespace

Failure WorkerSession::stopped(std::string message) const {
  if (auto interruption = interrupted()) return *interruption;
  return Failure{kExitFailed, std::move(message)};
}

std::optional<Failure> WorkerSession::interrupted() const {
  const int signal = signal_.load();
  if (signal == 0) return std::nullopt;
  return Failure{128 + signal, "interrupted"};
}

void WorkerSession::stop_worker_locked() {
  if (!child_ || stop_sent_ || ended_) return;
  stop_sent_ = true;
  // The running piece is finished, the queued ones are refused, then it ends.
  (void)child_->send(ipc::Cancel{kSession});
  (void)child_->send(ipc::Shutdown{});
}

void WorkerSession::interrupt(int signal) {
  int none = 0;
  signal_.compare_exchange_strong(none, signal);
  const std::scoped_lock lock(mutex_);
  stop_worker_locked();
  if (stop_deadline_.joinable()) return;
  stop_deadline_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock waiting(mutex_);
    if (changed_.wait_for(waiting, stop, kStopLimit, [this] { return ended_ || !child_; })) return;
    if (stop.stop_requested()) return;
    // Only while a reply is awaited: the worker has not been waited for, so
    // its process id is still its own.
    if (in_receive_) (void)child_->kill();
  });
}

std::expected<ipc::Reply, std::string> WorkerSession::receive() {
  {
    const std::scoped_lock lock(mutex_);
    in_receive_ = true;
  }
  auto reply = child_->receive();
  const std::scoped_lock lock(mutex_);
  in_receive_ = false;
  return reply;
}

void WorkerSession::mark_ended() {
  const std::scoped_lock lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::expected<void, Failure> WorkerSession::start(const std::string& program,
                                                  const worker_client::WorkerChild::Environment& extra) {
  {
    const std::scoped_lock lock(mutex_);
    if (auto interruption = interrupted()) return std::unexpected(*interruption);
    // A process group of its own: a terminal's Ctrl-C reaches only this
    // program, which then ends the worker with Shutdown.
    auto child = worker_client::WorkerChild::start(program, std::string(kProgramVersion), extra, true);
    if (!child) {
      return std::unexpected(Failure{kExitUnavailable, fmt::format("cannot start the worker {}: {}", program,
                                                                       child.error())});
    }
    child_.emplace(std::move(*child));
  }
  auto reply = receive();
  if (auto interruption = interrupted()) return std::unexpected(*interruption);
  if (!reply) {
    auto status = child_->wait();
    mark_ended();
    return std::unexpected(Failure{
        kExitUnavailable, fmt::format("the worker {} did not start: {} ({})", program, reply.error(),
                                          status ? exit_text(*status) : status.error())});
  }
  if (const auto* unavailable = std::get_if<ipc::Unavailable>(&*reply)) {
    return std::unexpected(Failure{kExitUnavailable, "the worker is unavailable: " + unavailable->reason});
  }
  if (!std::holds_alternative<ipc::Ready>(*reply)) {
    return std::unexpected(
        Failure{kExitUnavailable, "the worker did not start: expected Ready, got " + ipc::debug_form(*reply)});
  }
  return {};
}

std::expected<void, Failure> WorkerSession::send(const ipc::Request& request) {
  const std::scoped_lock lock(mutex_);
  if (stop_sent_) return std::unexpected(stopped("the worker was told to stop"));
  if (auto sent = child_->send(request); !sent) return std::unexpected(stopped("the worker stopped: " + sent.error()));
  return {};
}

std::expected<void, Failure> WorkerSession::take_reply(std::vector<InFlight>& in_flight,
                                                       std::vector<chunker::ChunkResult>& results,
                                                       const std::string& source) {
  auto reply = receive();
  if (auto interruption = interrupted()) return std::unexpected(*interruption);
  if (!reply) {
    auto status = child_->wait();
    mark_ended();
    return std::unexpected(stopped(
        fmt::format("the worker stopped: {} ({})", reply.error(), status ? exit_text(*status) : status.error())));
  }
  const InFlight oldest = in_flight.front();
  if (const auto* done = std::get_if<ipc::Done>(&*reply); done && done->id == oldest.id) {
    results.push_back({worker::from_wire(done->text), oldest.span});
    in_flight.erase(in_flight.begin());
    return {};
  }
  if (const auto* failed = std::get_if<ipc::Failed>(&*reply); failed && failed->id == oldest.id) {
    return std::unexpected(stopped(fmt::format("{}: the piece from {:.2f} to {:.2f} s failed: {}", source,
                                               static_cast<double>(oldest.span.start) / kSampleRate,
                                               static_cast<double>(oldest.span.end) / kSampleRate, failed->reason)));
  }
  return std::unexpected(stopped("unexpected reply from the worker: " + ipc::debug_form(*reply)));
}

std::expected<FileTranscript, Failure> WorkerSession::transcribe(wav::WavStream& stream, const std::string& source,
                                                                 const RequestSettings& settings, Progress& progress) {
  const auto expected = stream.expected_length();
  progress.begin(source, expected ? std::optional(static_cast<double>(*expected) / kSampleRate) : std::nullopt);

  PieceCutter cutter;
  std::vector<InFlight> in_flight;
  std::vector<chunker::ChunkResult> results;
  std::vector<float> block;
  std::size_t samples = 0;
  bool more = true;
  const auto reply_one = [&]() -> std::expected<void, Failure> {
    if (auto taken = take_reply(in_flight, results, source); !taken) return taken;
    progress.piece_done(static_cast<double>(results.back().span.end) / kSampleRate);
    return {};
  };
  for (;;) {
    if (auto interruption = interrupted()) return std::unexpected(*interruption);
    if (auto piece = cutter.next()) {
      if (in_flight.size() >= kMostInFlight) {
        if (auto taken = reply_one(); !taken) return std::unexpected(taken.error());
      }
      const std::uint64_t id = next_id_++;
      in_flight.push_back({id, piece->span});
      auto sent = send(ipc::Transcribe{id, std::move(piece->samples), settings.language, settings.keywords, kSession});
      if (!sent) return std::unexpected(sent.error());
      continue;
    }
    if (!more) break;
    block.clear();
    auto read = stream.read(block);
    if (!read) return std::unexpected(Failure{kExitInput, read.error()});
    more = *read;
    samples += block.size();
    cutter.append(block);
    if (!more) cutter.finish();
  }
  while (!in_flight.empty()) {
    if (auto taken = reply_one(); !taken) return std::unexpected(taken.error());
  }
  progress.end();

  FileTranscript transcript;
  transcript.source = source;
  transcript.audio_s = static_cast<double>(samples) / kSampleRate;
  transcript.text = chunker::merge(results);
  transcript.words = chunker::merged_words(results);
  for (const chunker::ChunkResult& result : results) {
    if (!transcript.language) transcript.language = result.text.language;
    transcript.pieces.push_back({static_cast<double>(result.span.start) / kSampleRate,
                                 static_cast<double>(result.span.end) / kSampleRate, result.text.language});
  }
  return transcript;
}

std::expected<void, Failure> WorkerSession::finish() {
  {
    const std::scoped_lock lock(mutex_);
    if (!child_ || ended_) return {};
    if (!stop_sent_) {
      stop_sent_ = true;
      (void)child_->send(ipc::Shutdown{});
    }
  }
  auto status = child_->shut_down();
  mark_ended();
  if (!status) return std::unexpected(Failure{kExitFailed, status.error()});
  if (status->code != 0) return std::unexpected(Failure{kExitFailed, "the worker ended with " + exit_text(*status)});
  return {};
}

WorkerSession::~WorkerSession() {
  {
    const std::scoped_lock lock(mutex_);
    if (!child_ || ended_) return;
    stop_worker_locked();
  }
  (void)child_->shut_down();
  mark_ended();
}

}  // namespace orrin::transcribe
