// The engine takes no lock of its own: the binding's one lock must keep every
// call apart, whichever threads and instances make them.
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

TEST(EngineLock, LoadsAndTranscriptionsOnOtherThreadsNeverOverlap) {
  fake_engine::reset({.load_status = -1});  // every load reaches the engine and fails
  EngineTable table;
  const auto brannic = test_archives::brannic();
  const auto options = to_engine_options({});
  ASSERT_TRUE(options);
  std::vector<std::uint8_t> output(64);
  std::barrier start(2);
  std::thread loader([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(table.load(ModelKind::Brannic, brannic));
  });
  start.arrive_and_wait();
  for (int i = 0; i < 200; ++i)
    EXPECT_TRUE(table.transcribe(std::vector<float>(8, 0.f), *options, output));
  loader.join();
  EXPECT_EQ(fake_engine::seen().load_calls, 200);
  EXPECT_EQ(fake_engine::seen().transcribe_calls, 200);
  EXPECT_EQ(fake_engine::max_concurrent_calls(), 1);
}

}  // namespace
}  // namespace lirra
