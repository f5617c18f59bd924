#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace quenta {

// Processes indices [begin, end). Workers also pass the chunk count.
using JobBody = void (*)(void* context, std::int32_t begin, std::int32_t end, std::int32_t chunks);

// A pool for many short jobs issued back to back by one thread. A job over n
// indices is cut into min(n, threads) contiguous chunks; the caller runs the
// first one itself and then, with every awake worker, claims the others one
// at a time, so a worker the operating system has descheduled never holds a
// job up: whoever is free runs its share. Workers spin between jobs, yielding
// now and then, before they sleep.
class ThreadPool {
 public:
  // Starts threads - 1 workers (none for counts below 2). Throws
  // std::system_error when a thread cannot be started (already started
  // workers are stopped first).
  explicit ThreadPool(std::int32_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::int32_t thread_count() const { return thread_count_; }

  // Runs body over [0, n) and returns when every index is done; each chunk
  // runs exactly once, on whichever participant claims it. Calls from inside
  // a job body run serially on the calling thread.
  void parallel_for(std::int32_t n, JobBody body, void* context);

  template <typename F>
    requires std::is_invocable_v<F&, std::int32_t, std::int32_t>
  void parallel_for(std::int32_t n, F&& body) {
    using Body = std::remove_reference_t<F>;
    parallel_for(
        n,
        [](void* context, std::int32_t begin, std::int32_t end, std::int32_t) {
          (*static_cast<Body*>(context))(begin, end);
        },
        const_cast<void*>(static_cast<const void*>(&body)));
  }

  // Generation of the last job worker i has seen through (run its claims or
  // found none left); tests observe dispatch with it.
  std::uint64_t completed_generation(std::int32_t worker) const;

 private:
  struct alignas(64) CompletionSlot {
    std::atomic<std::uint64_t> generation{0};
  };
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
  };

  void worker_loop(std::int32_t index);
  bool run_claimed_chunk();
  void stop_workers();

  std::int32_t thread_count_ = 1;
  std::vector<std::thread> workers_;
  std::unique_ptr<CompletionSlot[]> slots_;
  std::mutex mutex_;
  std::condition_variable wake_;

  // The current job. Chunks 1 ... K-1 of every job are numbered by tickets
  // that run on from job to job and never repeat: the job's tickets are
  // [tickets_end_ - (K - 1), tickets_end_). A participant reads the job and
  // then claims the next ticket; a successful claim proves that what it read
  // belongs to that ticket's job, since no job is replaced while one of its
  // chunks is unfinished. The fields are atomics because a participant that
  // loses the race may read them while the next job is being written.
  std::atomic<JobBody> body_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<std::int32_t> n_{0};
  std::atomic<std::int32_t> chunks_{1};
  std::atomic<std::uint64_t> tickets_end_{0};
  Counter next_ticket_;
  Counter finished_tickets_;

  // The processor the caller last ran a worker's chunk on; -1 at first.
  std::atomic<std::int32_t> caller_processor_{-1};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::int32_t> sleepers_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace quenta
