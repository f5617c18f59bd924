#include "engine/thread_pool/thread_pool.hpp"

#include <algorithm>

#include "platform/cpu/processor_info.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUENTA_PAUSE() _mm_pause()
#else
#define QUENTA_PAUSE() ((void)0)
#endif

namespace quenta {
namespace {

// An idle worker checks for a new job this many counts, two pauses per two
// counts, before it sleeps (about a millisecond).
constexpr std::uint32_t kSpinCounts = 65536;
// Every so often the two pauses give way to a yield, so that a spinning
// worker lets a thread that shares its core (the caller, another worker,
// someone else's work) run instead.
constexpr std::uint32_t kCountsPerYield = 128;
// The caller waits for chunks others have claimed this many pauses, then
// yields between checks: a claimed chunk whose thread was descheduled may be
// waiting for this very core.
constexpr std::uint32_t kWaitPauses = 2048;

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
  if (n <= 1 || thread_count_ <= 1 || nesting > 0) {
    NestingGuard guard;
    if (n > 0) body(context, 0, n, 1);
    return;
  }
  NestingGuard guard;
  const std::int32_t chunks = std::min(n, thread_count_);
  // Every ticket of the previous job has been claimed and finished.
  const std::uint64_t end = tickets_end_.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(chunks - 1);
  body_.store(body, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  n_.store(n, std::memory_order_relaxed);
  chunks_.store(chunks, std::memory_order_relaxed);
  tickets_end_.store(end, std::memory_order_release);
  // Sequentially consistent so that either a parking worker sees the new
  // generation or this thread sees it parking.
  const std::uint64_t g = generation_.load(std::memory_order_relaxed) + 1;
  generation_.store(g);
  if (sleepers_.load() > 0) {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }
  body(context, 0, n / chunks, chunks);
  bool ran_others = false;
  while (run_claimed_chunk()) ran_others = true;
  // Where this thread ran a chunk meant for a worker, a worker that finds
  // nothing left may be sharing this processor (see worker_loop).
  if (ran_others) caller_processor_.store(orrin::platform::current_processor(), std::memory_order_relaxed);
  for (std::uint32_t wait = 0; finished_tickets_.value.load(std::memory_order_acquire) != end; ++wait) {
    if (wait < kWaitPauses) {
      QUENTA_PAUSE();
    } else {
      std::this_thread::yield();
    }
  }
}

bool ThreadPool::run_claimed_chunk() {
  const std::uint64_t end = tickets_end_.load(std::memory_order_acquire);
  std::uint64_t ticket = next_ticket_.value.load(std::memory_order_relaxed);
  while (ticket < end) {
    const JobBody body = body_.load(std::memory_order_relaxed);
    void* const context = context_.load(std::memory_order_relaxed);
    const std::int64_t n = n_.load(std::memory_order_relaxed);
    const std::int32_t chunks = chunks_.load(std::memory_order_relaxed);
    if (!next_ticket_.value.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
      continue;
    }
    const std::int64_t chunk = chunks - static_cast<std::int64_t>(end - ticket);
    {
      NestingGuard guard;
      body(context, static_cast<std::int32_t>(chunk * n / chunks), static_cast<std::int32_t>((chunk + 1) * n / chunks),
           chunks);
    }
    finished_tickets_.value.fetch_add(1, std::memory_order_release);
    return true;
  }
  return false;
}

void ThreadPool::worker_loop(std::int32_t index) {
  std::uint64_t seen = 0;
  bool may_move = true;
  for (;;) {
    std::uint64_t g = generation_.load(std::memory_order_acquire);
    for (std::uint32_t spin = 2; g == seen && spin <= kSpinCounts; spin += 2) {
      if (spin % kCountsPerYield == 0) {
        std::this_thread::yield();
      } else {
        QUENTA_PAUSE();
      }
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
    // A worker that wakes after its job is done finds no ticket left.
    bool ran = false;
    while (run_claimed_chunk()) ran = true;
    // The scheduler can leave a worker on the caller's processor with
    // another of the pool's processors idle: a worker woken there waits for
    // the caller, finds its chunk taken, spins in the caller's time, sleeps
    // again and is woken there again, while the load balancer leaves it where
    // it last ran. Seen as missed jobs on every call; moving off once ends it.
    // (A worker that may run on one processor only stops trying.)
    if (!ran && may_move) {
      const std::int32_t processor = orrin::platform::current_processor();
      if (processor >= 0 && processor == caller_processor_.load(std::memory_order_relaxed))
        may_move = orrin::platform::move_off_processor(processor);
    }
    slots_[static_cast<std::size_t>(index)].generation.store(g, std::memory_order_release);
  }
}

}  // namespace quenta
