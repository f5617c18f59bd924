#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/thread_pool/thread_pool.hpp"

namespace quenta {
namespace {

// Many tiny jobs back to back: every index of every job must be visited once,
// and each job must be complete when parallel_for returns.
std::int64_t jobs_with_lost_or_repeated_index(std::int32_t threads, std::int32_t jobs) {
  ThreadPool pool(threads);
  std::vector<std::uint8_t> hits(8);
  std::int64_t bad_jobs = 0;
  for (std::int32_t job = 0; job < jobs; ++job) {
    const std::int32_t n = 2 + job % 7;
    pool.parallel_for(n, [&](std::int32_t begin, std::int32_t end) {
      for (std::int32_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
    });
    for (std::int32_t i = 0; i < n; ++i) {
      if (hits[static_cast<std::size_t>(i)] != 1) ++bad_jobs;
      hits[static_cast<std::size_t>(i)] = 0;
    }
  }
  return bad_jobs;
}

// ThreadSanitizer slows every atomic access by two orders of magnitude; there a
// tenth of the jobs still crosses the handshake far more often than any clip.
#if defined(__SANITIZE_THREAD__)
constexpr std::int32_t kStressJobs = 100'000;
#else
constexpr std::int32_t kStressJobs = 1'000'000;
#endif

// Two threads so that the caller and its worker each have a processor on a
// small CI machine; the spinning handshake is what is under test.
TEST(ThreadPoolStress, MillionTinyJobsLoseNoIndex) {
  EXPECT_EQ(jobs_with_lost_or_repeated_index(2, kStressJobs), 0);
}

TEST(ThreadPoolStress, TinyJobsOverFourThreads) {
  EXPECT_EQ(jobs_with_lost_or_repeated_index(4, 300), 0);
}

// Workers that fall asleep between jobs must still see every job.
TEST(ThreadPoolStress, JobsAcrossSleepAndWake) {
  ThreadPool pool(3);
  std::atomic<std::int64_t> sum{0};
  for (int round = 0; round < 200; ++round) {
    pool.parallel_for(3, [&](std::int32_t begin, std::int32_t end) {
      for (std::int32_t i = begin; i < end; ++i) sum += i + 1;
    });
    if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sum.load(), 200 * 6);
}

}  // namespace
}  // namespace quenta
