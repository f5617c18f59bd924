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

// A pool for many short jobs issued back to back by one thread. Workers spin
// between jobs before they sleep; the caller runs the first chunk itself and
// sees completion through one cache line per worker, without a lock.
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

  // Runs body over [0, n) and returns when every index is done. Calls from
  // inside a job body run serially on the calling thread.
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

  // Generation of the last job worker i finished (tests observe dispatch).
  std::uint64_t completed_generation(std::int32_t worker) const;

 private:
  struct alignas(64) CompletionSlot {
    std::atomic<std::uint64_t> generation{0};
  };

  void worker_loop(std::int32_t index);
  void stop_workers();

  std::int32_t thread_count_ = 1;
  std::vector<std::thread> workers_;
  std::unique_ptr<CompletionSlot[]> slots_;
  std::mutex mutex_;
  std::condition_variable wake_;
  JobBody body_ = nullptr;
  void* context_ = nullptr;
  std::int32_t n_ = 0;
  std::int32_t chunks_ = 1;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::int32_t> sleepers_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace quenta
