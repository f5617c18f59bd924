#include <thread>

#include <gtest/gtest.h>

#include "platform/channel.hpp"
#include "platform/thread.hpp"

namespace orrin::platform {
namespace {

// Values cross in order, whether taken one by one or drained in bulk, and the
// end is seen only after the last of them.
TEST(Channel, DeliversEveryValueInOrderThenEnds) {
  constexpr int kCount = 200000;
  auto [sender, receiver] = make_channel<int>();
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(sender.send(i));
  });
  std::deque<int> taken;
  int expected = 0;
  while (auto value = receiver.receive()) {
    taken.push_back(*value);
    receiver.drain_into(taken);
    for (int v : taken) ASSERT_EQ(v, expected++);
    taken.clear();
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_TRUE(sender.send(1));
  { auto dropped = std::move(receiver); }
  EXPECT_FALSE(sender.send(2));
}

TEST(DetachedThread, RunsTheBodyUnderItsName) {
  auto [sender, receiver] = make_channel<std::string>();
  ASSERT_TRUE(start_detached_thread("orrin-lirra-stdin", [sender = std::move(sender)]() mutable {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    sender.send(name);
  }));
  EXPECT_EQ(receiver.receive(), "orrin-lirra-std");  // Linux keeps 15 bytes
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

}  // namespace
}  // namespace orrin::platform
