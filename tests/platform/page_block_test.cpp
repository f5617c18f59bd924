#include "platform/pages/page_block.hpp"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace orrin::platform {
namespace {

bool starts_on(const PageBlock& block, std::size_t boundary) {
  return reinterpret_cast<std::uintptr_t>(block.data()) % boundary == 0;
}

// Every byte up to the requested size is there, zeroed and writable.
void expect_usable(PageBlock& block, std::size_t bytes) {
  ASSERT_TRUE(block);
  EXPECT_EQ(block.size(), bytes);
  EXPECT_EQ(block.data()[0], std::byte{0});
  EXPECT_EQ(block.data()[bytes - 1], std::byte{0});
  std::memset(block.data(), 0x5a, bytes);
  EXPECT_EQ(block.data()[bytes - 1], std::byte{0x5a});
}

TEST(PageBlock, StreamedBlocksStartOnALargePageFromOneLargePageUp) {
  constexpr std::size_t kLarge = PageBlock::kLargePage;
  struct Case {
    std::size_t bytes;
    std::size_t boundary;
  };
  for (const Case c : {Case{100, 4096}, Case{kLarge - 1, 4096}, Case{kLarge, kLarge}, Case{3 * kLarge + 1, kLarge}}) {
    auto block = PageBlock::allocate_streamed(c.bytes);
    ASSERT_TRUE(block) << c.bytes;
    EXPECT_TRUE(starts_on(*block, c.boundary)) << c.bytes;
    expect_usable(*block, c.bytes);
  }
}

TEST(PageBlock, RefusesNothingAndHugeSizes) {
  EXPECT_EQ(PageBlock::allocate(0).error(), 0u);
  EXPECT_EQ(PageBlock::allocate_streamed(0).error(), 0u);
  const std::size_t too_big = SIZE_MAX - 4096;
  EXPECT_EQ(PageBlock::allocate_streamed(too_big).error(), too_big);
}

// Moving hands the mapping over; the moved-from block is empty and a reset
// one releases it (the sanitizer build would see a double unmap).
TEST(PageBlock, MoveTransfersOwnership) {
  auto first = PageBlock::allocate_streamed(2 * PageBlock::kLargePage);
  ASSERT_TRUE(first);
  PageBlock owner = std::move(*first);
  EXPECT_FALSE(*first);
  expect_usable(owner, 2 * PageBlock::kLargePage);
  owner = PageBlock::allocate(4096).value();
  expect_usable(owner, 4096);
  owner.reset();
  EXPECT_FALSE(owner);
  EXPECT_EQ(owner.size(), 0u);
}

}  // namespace
}  // namespace orrin::platform
