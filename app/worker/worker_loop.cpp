/*
 * Announces Ready or Unavailable, then answers transcription requests one at a time in arrival
 * order. A detached thread feeds decoded requests into a channel, and the loop drains it into its
 * own queue before each one, so a Cancel can overtake work queued ahead of it. Cancels are looked
 * at only between requests and do not interrupt a running transcription.
 */
#include "app/worker/worker_loop.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <deque>
#include <utility>

#include "app/logging/logging.hpp"
#include "app/worker/cancelled_sessions.hpp"
#include "app/worker/request_reader.hpp"
#include "app/worker/request_timing.hpp"
#include "platform/thread.hpp"

namespace orrin::worker {
namespace {

const std::string kCancelled = "cancelled";

// Keeps references to the transcriber, the settings and the sink, which must outlive it. The queue
// and the cancelled set are used only by the thread in serve(), so they need no lock.
class Loop {
 public:
  Loop(Transcriber& transcriber, const guard::GuardSettings& guard, ipc::ByteSink& frames)
      : transcriber_(transcriber), guard_(guard), frames_(frames), log_(log::get(log::kWorker)) {}

  // Serves requests until the channel ends or Shutdown is taken (true), or
  // until a reply cannot be written (false).
  bool serve(platform::Receiver<ipc::Request>& requests) {
    for (;;) {
      // The blocking receive is reached only with an empty queue, so work already queued does not
      // wait for new input.
      if (queue_.empty()) {
        auto next = requests.receive();
        if (!next) return true;
        queue_.push_back(std::move(*next));
      }
      requests.drain_into(queue_);
      if (!apply_cancels()) return false;
      // The queue may have held nothing but Cancels and refused requests; front() needs at least
      // one element.
      if (queue_.empty()) continue;

      ipc::Request request = std::move(queue_.front());
      queue_.pop_front();
      if (std::holds_alternative<ipc::Shutdown>(request)) return true;
      // apply_cancels has removed the Cancels ahead of any Shutdown, so the front is a Transcribe
      // here. Another request type would make std::get throw.
      if (!reply(answer(std::get<ipc::Transcribe>(request)))) return false;
    }
  }

 private:
  bool reply(const ipc::Reply& reply) { return ipc::write_frame(frames_, reply).has_value(); }

  // Records every queued Cancel, then refuses the queued requests of
  // cancelled sessions at once and drops the Cancels. Nothing behind a
  // Shutdown is looked at: those requests are never answered.
  bool apply_cancels() {
    const auto shutdown = std::find_if(queue_.begin(), queue_.end(), [](const ipc::Request& r) {
      return std::holds_alternative<ipc::Shutdown>(r);
    });
    bool any = false;
    // A separate first pass, so that a Cancel also catches requests queued before it: a Transcribe
    // of session 7 followed by Cancel 7 gets a Failed reply and leaves the queue empty.
    for (auto it = queue_.begin(); it != shutdown; ++it) {
      if (const auto* cancel = std::get_if<ipc::Cancel>(&*it)) {
        cancelled_.add(cancel->session);
        any = true;
      }
    }
    if (!any) return true;
    std::deque<ipc::Request> kept;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      auto& request = *it;
      if (it == shutdown) {
        // Shutdown stays in its place behind the surviving requests, so serve() answers those
        // first and then stops.
        std::move(it, queue_.end(), std::back_inserter(kept));
        break;
      }
      if (std::holds_alternative<ipc::Cancel>(request)) continue;
      if (const auto* transcribe = std::get_if<ipc::Transcribe>(&request);
          transcribe && cancelled_.contains(transcribe->session)) {
        // Leaving here abandons queue_ with moved-from entries, so the caller must not go on
        // serving after false.
        if (!reply(ipc::Failed{transcribe->id, kCancelled})) return false;
        continue;
      }
      kept.push_back(std::move(request));
    }
    queue_ = std::move(kept);
    return true;
  }

  ipc::Reply answer(const ipc::Transcribe& request) {
    // Catches requests that arrive after their session's Cancel was handled, when apply_cancels
    // finds no new Cancel and returns early.
    if (cancelled_.contains(request.session)) return ipc::Failed{request.id, kCancelled};
    const auto started = std::chrono::steady_clock::now();
    auto result = guard::transcribe_with_guard(transcriber_, guard_, request.pcm,
                                               request.language, request.keywords);
    if (!result) return ipc::Failed{request.id, std::move(result.error())};
    const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
    log_->info("{}", request_timing_line(request.pcm.size(), elapsed.count()));
    if (guard::rechecked(result->outcome)) {
      log_->info("lirra guard: a keyword looked forced; re-decoded: {}",
                 guard::debug_form(result->outcome));
    }
    return ipc::Done{request.id, to_wire(result->chunk)};
  }

  Transcriber& transcriber_;
  const guard::GuardSettings& guard_;
  ipc::ByteSink& frames_;
  std::shared_ptr<spdlog::logger> log_;
  std::deque<ipc::Request> queue_;
  CancelledSessions cancelled_;
};

}  // namespace

void run_loop(EngineState engine, const guard::GuardSettings& guard,
              std::unique_ptr<ipc::ByteSource> input, ipc::ByteSink& frames) {
  auto log = log::get(log::kWorker);
  if (!engine) {
    log->error("lirra worker: model failed to load: {}", engine.error());
    (void)ipc::write_frame(frames, ipc::Reply{ipc::Unavailable{engine.error()}});
    return;
  }
  log->info("lirra worker: model loaded");
  // Sent before the reader starts, so Ready precedes every answer.
  if (!ipc::write_frame(frames, ipc::Reply{ipc::Ready{}})) return;

  auto [sender, receiver] = platform::make_channel<ipc::Request>();
  auto reader = platform::start_detached_thread(
      "orrin-lirra-stdin", [sender = std::move(sender), input = std::move(input)]() mutable {
        read_requests(std::move(sender), *input);
      });
  if (!reader) {
    log->error("lirra worker: cannot start the request reader: {}", reader.error());
    return;
  }

  Loop loop(**engine, guard, frames);
  if (!loop.serve(receiver)) return;
  log->info("lirra worker exiting");
}

}  // namespace orrin::worker
