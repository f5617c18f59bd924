/*
 * Hands one job at a time to a fixed set of workers by publishing the job fields and then raising
 * a generation number. A worker that sees a new generation runs its chunk, if it has one, and
 * stores that generation in its completion slot, where the caller waits for it. The job fields are
 * plain members, so they may change only after every worker has answered the previous generation.
 * Idle workers spin first and then park on the condition variable.
 */
#include "engine/thread_pool/thread_pool.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUENTA_PAUSE() _mm_pause()
#else
#define QUENTA_PAUSE() ((void)0)
#endif

namespace quenta {
namespace {

// Each spin round pauses twice and counts 2, so a worker makes at most 65536 pauses in 32768
// rounds before it parks.
constexpr std::uint32_t kSpinCounts = 65536;

// Raised while this thread runs a job body, so nested calls run serially.
thread_local std::int32_t nesting = 0;

struct NestingGuard {
  NestingGuard() { ++nesting; }
  ~NestingGuard() { --nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace

ThreadPool::ThreadPool(std::int32_t threads) : thread_count_(threads < 2 ? 1 : threads) {
  slots_ = std::make_unique<CompletionSlot[]>(static_cast<std::size_t>(thread_count_));
  workers_.reserve(static_cast<std::size_t>(thread_count_ - 1));
  try {
    for (std::int32_t i = 1; i < thread_count_; ++i) {
      workers_.emplace_back([this, i] { worker_loop(i); });
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // would terminate the program.
    stop_workers();
    throw;
  }
}

ThreadPool::~ThreadPool() { stop_workers(); }

void ThreadPool::stop_workers() {
  // Raised before the generation, so a worker woken by the new number also sees the stop and
  // returns without reading job fields.
  stop_.exchange(true);
  {
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

std::uint64_t ThreadPool::completed_generation(std::int32_t worker) const {
  return slots_[static_cast<std::size_t>(worker)].generation.load(std::memory_order_acquire);
}

void ThreadPool::parallel_for(std::int32_t n, JobBody body, void* context) {
  // A nested call must not overwrite the job fields while workers still use them. The counter
  // belongs to the thread, not the pool, so a nested call on another pool is serial too.
  if (n <= 1 || thread_count_ <= 1 || nesting > 0) {
    NestingGuard guard;
    if (n > 0) body(context, 0, n, 1);
    return;
  }
  NestingGuard guard;
  n_ = n;
  body_ = body;
  context_ = context;
  chunks_ = std::min(n, thread_count_);
  // Sequentially consistent so that either a parking worker sees the new
  // generation or this thread sees it parking.
  const std::uint64_t g = generation_.load(std::memory_order_relaxed) + 1;
  generation_.store(g);
  // A worker holds the mutex from its check of the generation until it sleeps, so passing through
  // the lock keeps the notification from falling in between.
  if (sleepers_.load() > 0) {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }
  body(context, 0, n / chunks_, chunks_);
  // Waits even for workers without a chunk, because they too read chunks_ before they answer.
  for (std::int32_t i = 1; i < thread_count_; ++i) {
    while (slots_[static_cast<std::size_t>(i)].generation.load(std::memory_order_acquire) != g) {
    }
  }
}

void ThreadPool::worker_loop(std::int32_t index) {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t g = generation_.load(std::memory_order_acquire);
    for (std::uint32_t spin = 0; g == seen && spin < kSpinCounts; spin += 2) {
      QUENTA_PAUSE();
      if (stop_.load(std::memory_order_relaxed)) break;
      QUENTA_PAUSE();
      g = generation_.load(std::memory_order_acquire);
    }
    if (g == seen && !stop_.load()) {
      sleepers_.fetch_add(1);
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_.load() != seen || stop_.load(); });
      }
      sleepers_.fetch_sub(1);
      g = generation_.load(std::memory_order_acquire);
    }
    if (stop_.load(std::memory_order_acquire)) return;
    if (g == seen) continue;
    seen = g;
    const std::int32_t chunks = chunks_;
    if (index < chunks) {
      NestingGuard guard;
      // 64 bits keep index * n from overflowing. With n = 10 and 4 chunks the ranges are 0-2, 2-5,
      // 5-7 and 7-10, the first being the caller's.
      const std::int64_t n = n_;
      const auto begin = static_cast<std::int32_t>(index * n / chunks);
      const auto end = static_cast<std::int32_t>((index + 1) * n / chunks);
      body_(context_, begin, end, chunks);
    }
    slots_[static_cast<std::size_t>(index)].generation.store(g, std::memory_order_release);
  }
}

}  // namespace quenta
