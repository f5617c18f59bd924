#include "engine/thread_pool/thread_pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/thread_pool/pool_sizing.hpp"

namespace quenta {
namespace {

struct Chunk {
  std::int32_t begin;
  std::int32_t end;
  std::thread::id thread;
  auto operator<=>(const Chunk&) const = default;
};

// Polls a condition for up to ten seconds.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 10'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Reading chunks after the call needs no lock, because parallel_for returns only once the job is
// complete. With n = 0 the callback doesn't run and the result is empty.
std::vector<Chunk> record_chunks(ThreadPool& pool, std::int32_t n) {
  std::mutex mutex;
  std::vector<Chunk> chunks;
  pool.parallel_for(n, [&](std::int32_t begin, std::int32_t end) {
    // Callbacks run at the same time on several threads, and push_back on a shared vector would
    // race without the lock.
    std::lock_guard lock(mutex);
    chunks.push_back({begin, end, std::this_thread::get_id()});
  });
  // Chunks are recorded in whatever order the threads reach the lock; sorting by begin makes
  // chunks[0] the range that starts at index 0.
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.begin < b.begin; });
  return chunks;
}

TEST(ThreadPool, SingleIndexRunsOnCallerWithoutDispatch) {
  ThreadPool pool(4);
  const auto chunks = record_chunks(pool, 1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].begin, 0);
  EXPECT_EQ(chunks[0].end, 1);
  EXPECT_EQ(chunks[0].thread, std::this_thread::get_id());
  // A generation still at 0 shows that workers 1 to 3 were not handed the job at all, which the
  // thread id alone would not prove.
  for (std::int32_t i = 1; i < 4; ++i) EXPECT_EQ(pool.completed_generation(i), 0u);
  EXPECT_TRUE(record_chunks(pool, 0).empty());
}

TEST(ThreadPool, ThreeIndicesOverEightThreads) {
  ThreadPool pool(8);
  const auto chunks = record_chunks(pool, 3);
  ASSERT_EQ(chunks.size(), 3u);
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[static_cast<std::size_t>(i)].begin, i);
    EXPECT_EQ(chunks[static_cast<std::size_t>(i)].end, i + 1);
  }
  EXPECT_EQ(chunks[0].thread, std::this_thread::get_id());
  // Every worker sees the job through, whether or not a chunk was left for it.
  EXPECT_TRUE(eventually([&] {
    for (std::int32_t i = 1; i < 8; ++i)
      if (pool.completed_generation(i) != 1u) return false;
    return true;
  }));
}

// A worker held in a signal handler stands for one the operating system has
// descheduled.
std::atomic<bool> worker_held{false};
std::atomic<bool> worker_released{false};

void hold_worker(int) {
  worker_held.store(true);
  // Bounded, so that a pool that waits for this worker fails the test
  // instead of hanging it.
  const timespec tick{0, 1'000'000};
  for (int i = 0; i < 10'000 && !worker_released.load(); ++i) nanosleep(&tick, nullptr);
  worker_held.store(false);
}

// Asleep in the kernel: for a pool worker, parked until the next job (a
// signal taken there finds the pool's mutex free).
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

TEST(ThreadPool, JobFinishesWhileAWorkerIsHeld) {
  worker_held = false;
  worker_released = false;
  ThreadPool pool(2);
  // Chunk 0 waits until chunk 1 has started, so the worker runs chunk 1.
  std::atomic<bool> second_started{false};
  pthread_t worker{};
  pid_t worker_tid = 0;
  pool.parallel_for(2, [&](std::int32_t begin, std::int32_t) {
    if (begin == 0) {
      eventually([&] { return second_started.load(); });
      return;
    }
    worker = pthread_self();
    worker_tid = gettid();
    second_started = true;
  });
  ASSERT_NE(worker_tid, gettid());
  ASSERT_TRUE(eventually([&] { return asleep(worker_tid); }));

  struct sigaction hold {}, previous{};
  hold.sa_handler = hold_worker;
  sigemptyset(&hold.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &previous), 0);
  ASSERT_EQ(pthread_kill(worker, SIGUSR1), 0);
  ASSERT_TRUE(eventually([] { return worker_held.load(); }));

  const auto chunks = record_chunks(pool, 2);
  EXPECT_TRUE(worker_held.load()) << "the job waited for the held worker";
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].begin, 1);
  EXPECT_EQ(chunks[1].thread, std::this_thread::get_id());

  worker_released = true;
  EXPECT_TRUE(eventually([] { return !worker_held.load(); }));
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(record_chunks(pool, 2).size(), 2u) << "the released worker rejoins";
}

// Ten indices over three threads split at 3 and 6, giving sizes 3, 3 and 4, so sizes differ by at
// most one and the last chunk takes the extra index.
TEST(ThreadPool, ChunksAreContiguousAndBalanced) {
  ThreadPool pool(3);
  const auto chunks = record_chunks(pool, 10);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].begin, 0);
  EXPECT_EQ(chunks[0].end, 3);
  EXPECT_EQ(chunks[1].begin, 3);
  EXPECT_EQ(chunks[1].end, 6);
  EXPECT_EQ(chunks[2].begin, 6);
  EXPECT_EQ(chunks[2].end, 10);
}

TEST(ThreadPool, NestedCallRunsSeriallyOnSameThread) {
  ThreadPool pool(4);
  std::atomic<int> inner_calls{0};
  std::atomic<bool> inner_on_other_thread{false};
  pool.parallel_for(4, [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t i = begin; i < end; ++i) {
      const auto outer = std::this_thread::get_id();
      pool.parallel_for(16, [&](std::int32_t b, std::int32_t e) {
        ++inner_calls;
        // A serial inner call covers 0 to 16 in one callback. Four outer indices therefore give
        // exactly four inner calls; a split inner job would raise the count or change the range.
        if (b != 0 || e != 16 || std::this_thread::get_id() != outer) inner_on_other_thread = true;
      });
    }
  });
  EXPECT_EQ(inner_calls.load(), 4);
  EXPECT_FALSE(inner_on_other_thread.load());
}

TEST(ThreadPool, SingleThreadPoolRunsEverythingOnCaller) {
  for (std::int32_t requested : {1, 0, -3}) {
    ThreadPool pool(requested);
    EXPECT_EQ(pool.thread_count(), 1);
    const auto chunks = record_chunks(pool, 100);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].end, 100);
    EXPECT_EQ(chunks[0].thread, std::this_thread::get_id());
  }
}

// Covers both ways out of the parked state: first a new job, then destruction, with a pause before
// each so the workers are asleep again.
TEST(ThreadPool, DestroyWakesSleepingWorkers) {
  auto pool = std::make_unique<ThreadPool>(4);
  EXPECT_EQ(record_chunks(*pool, 4).size(), 4u);
  // Long enough for the workers to give up spinning and park.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(record_chunks(*pool, 4).size(), 4u) << "sleeping workers wake for a job";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pool.reset();  // must join, not hang
}

// An empty core list and a list with a single class both count as uniform. The result is then the
// processor count held between 1 and 12; eight core records with a count of 16 give 12, so the
// number of records is no limit.
TEST(PoolSizing, UniformProcessorUsesAffinityCountCappedAt12) {
  EXPECT_EQ(pool_thread_count({}, 2), 2);
  EXPECT_EQ(pool_thread_count({}, 0), 1);
  EXPECT_EQ(pool_thread_count({}, 64), 12);
  const std::vector<orrin::platform::CoreRecord> uniform(8, {0});
  EXPECT_EQ(pool_thread_count(uniform, 16), 12);
  EXPECT_EQ(pool_thread_count(uniform, 6), 6);
}

// The highest class number is the top one. Three cores of class 1 give 3; five more make eight,
// which the cap cuts to 4. A lone top-class core is too few, so the uniform rule applies and 20
// becomes 12.
TEST(PoolSizing, HybridProcessorUsesTopClassCoresCappedAt4) {
  using R = orrin::platform::CoreRecord;
  std::vector<R> hybrid = {{0}, {0}, {0}, {0}, {1}, {1}, {1}};
  EXPECT_EQ(pool_thread_count(hybrid, 20), 3);
  hybrid.insert(hybrid.end(), 5, R{1});
  EXPECT_EQ(pool_thread_count(hybrid, 20), 4);
  const std::vector<R> single_top = {{0}, {0}, {1}};
  EXPECT_EQ(pool_thread_count(single_top, 20), 12) << "one top-class core falls back";
  const std::vector<R> three_classes = {{0}, {1}, {1}, {2}, {2}};
  EXPECT_EQ(pool_thread_count(three_classes, 5), 2);
}

TEST(PoolSizing, ThreadSettingOnlyEverLowersTheCount) {
  const struct {
    const char* setting;
    std::int32_t expected;
  } cases[] = {{nullptr, 8}, {"", 8}, {"2", 2}, {"1", 1}, {"8", 8}, {"20", 8},
               {"0", 8},     {"-3", 8}, {" 2", 8}, {"2 ", 8}, {"two", 8}, {"99999999999", 8}};
  for (const auto& c : cases)
    EXPECT_EQ(capped_thread_count(8, c.setting), c.expected) << (c.setting ? c.setting : "unset");
}

TEST(PoolSizing, ThisMachine) {
  const std::int32_t count = pool_thread_count();
  EXPECT_GE(count, 1);
  EXPECT_LE(count, 12);
}

}  // namespace
}  // namespace quenta
