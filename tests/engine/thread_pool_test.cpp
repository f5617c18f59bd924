#include "engine/thread_pool/thread_pool.hpp"

#include <atomic>
#include <mutex>
#include <set>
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

std::vector<Chunk> record_chunks(ThreadPool& pool, std::int32_t n) {
  std::mutex mutex;
  std::vector<Chunk> chunks;
  pool.parallel_for(n, [&](std::int32_t begin, std::int32_t end) {
    std::lock_guard lock(mutex);
    chunks.push_back({begin, end, std::this_thread::get_id()});
  });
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
  EXPECT_NE(chunks[1].thread, chunks[2].thread);
  EXPECT_NE(chunks[1].thread, std::this_thread::get_id());
  for (std::int32_t i = 1; i < 8; ++i) EXPECT_EQ(pool.completed_generation(i), 1u) << "worker " << i;
}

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

TEST(ThreadPool, DestroyWakesSleepingWorkers) {
  auto pool = std::make_unique<ThreadPool>(4);
  EXPECT_EQ(record_chunks(*pool, 4).size(), 4u);
  // Long enough for the workers to give up spinning and park.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(record_chunks(*pool, 4).size(), 4u) << "sleeping workers wake for a job";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pool.reset();  // must join, not hang
}

TEST(PoolSizing, UniformProcessorUsesAffinityCountCappedAt12) {
  EXPECT_EQ(pool_thread_count({}, 2), 2);
  EXPECT_EQ(pool_thread_count({}, 0), 1);
  EXPECT_EQ(pool_thread_count({}, 64), 12);
  const std::vector<orrin::platform::CoreRecord> uniform(8, {0});
  EXPECT_EQ(pool_thread_count(uniform, 16), 12);
  EXPECT_EQ(pool_thread_count(uniform, 6), 6);
}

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
