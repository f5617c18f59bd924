#include "platform/cpu/processor_info.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orrin::platform {
namespace {

// On a thread of its own: the move changes where the thread runs, never
// where it may run.
TEST(ProcessorInfo, MovingOffAProcessorKeepsTheAllowedSet) {
  std::thread([] {
    const std::int32_t allowed = active_processor_count();
    const std::int32_t here = current_processor();
    ASSERT_GE(here, 0);
    const bool moved = move_off_processor(here);
    EXPECT_EQ(moved, allowed > 1);
    if (moved) {
      EXPECT_NE(current_processor(), here);
    }
    EXPECT_EQ(active_processor_count(), allowed);
    EXPECT_FALSE(move_off_processor(-1));
  }).join();
}

}  // namespace
}  // namespace orrin::platform
