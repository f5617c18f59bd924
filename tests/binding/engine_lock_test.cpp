// Threads racing for the one Lirra slot: exactly one wins, and the engine
// never sees two callers at once.
#include "binding/lirra.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <thread>

#include "tests/binding/fake_engine.hpp"
#include "tests/binding/test_archives.hpp"

namespace lirra {
namespace {

TEST(EngineLock, RacingConstructionsAndCallsAreSerialised) {
  fake_engine::reset();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::barrier done(kThreads);
  std::atomic<int> built{0};
  std::atomic<int> in_use{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto made = Lirra::create(*Weights::from_bytes(test_archives::lirra()));
      if (made) {
        ++built;
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(made->transcribe(std::vector<float>(8, 0.f), {}));
      } else if (made.error().is<errors::SlotInUse>()) {
        ++in_use;
      }
      done.arrive_and_wait();  // keep the winner alive until everyone has tried
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(in_use.load(), kThreads - 1);
  EXPECT_EQ(fake_engine::max_concurrent_calls(), 1);
}

}  // namespace
}  // namespace lirra
