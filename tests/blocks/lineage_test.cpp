// The search's records: what a chain reads back, which records a release
// drops, and storage reused without mixing records up.
#include "engine/compute/memory/lineage.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenta {
namespace {

// A record fed v: logits {v, v + 1}, attention {10 v, 10 v + 1, 10 v + 2, 10 v + 3}.
std::int32_t add(Lineage& lineage, std::int32_t parent, std::int32_t v) {
  const std::int32_t record = lineage.open(parent, v);
  float* logits = lineage.logits_of(record);
  logits[0] = static_cast<float>(v);
  logits[1] = static_cast<float>(v + 1);
  float* attention = lineage.attention_of(record);
  for (int i = 0; i < 4; ++i) attention[i] = static_cast<float>(10 * v + i);
  return record;
}

std::vector<std::int32_t> inputs(const Lineage& lineage, std::int32_t record) {
  std::vector<std::int32_t> out;
  for (const std::int32_t r : lineage.chain(record)) out.push_back(lineage.input(r));
  return out;
}

TEST(Lineage, ChainsReadBackWhatEachPositionRecorded) {
  Lineage lineage;
  lineage.reset(2, 4, 256);
  const std::int32_t root = add(lineage, -1, 1);
  const std::int32_t left = add(lineage, root, 2);
  const std::int32_t right = add(lineage, root, 3);
  const std::int32_t leaf = add(lineage, right, 4);
  EXPECT_EQ(inputs(lineage, leaf), (std::vector<std::int32_t>{1, 3, 4}));
  EXPECT_EQ(inputs(lineage, left), (std::vector<std::int32_t>{1, 2}));
  const auto logits = lineage.logits(leaf);
  EXPECT_EQ(std::vector<float>(logits.begin(), logits.end()), (std::vector<float>{4, 5}));
  const auto attention = lineage.attention(right);
  EXPECT_EQ(std::vector<float>(attention.begin(), attention.end()), (std::vector<float>{30, 31, 32, 33}));

  // Many records at once, each keeping what it holds.
  std::int32_t last = leaf;
  for (std::int32_t v = 5; v < 200; ++v) last = add(lineage, last, v);
  EXPECT_EQ(lineage.chain(last).size(), 198u);
  EXPECT_EQ(lineage.attention(right)[3], 33.0f);
  EXPECT_EQ(lineage.logits(lineage.chain(last)[150])[1], 153.0f);  // fed 152
}

// A record goes when nothing holds it; its parent goes with it when that was
// the parent's last hold. Dropped storage is reused, the kept chain intact.
TEST(Lineage, ReleasedBranchesGoAndTheirStorageIsReused) {
  Lineage lineage;
  lineage.reset(2, 4, 256);
  const std::int32_t root = add(lineage, -1, 1);
  const std::int32_t kept = add(lineage, root, 2);
  const std::int32_t branch = add(lineage, root, 3);
  const std::int32_t twig = add(lineage, branch, 4);
  lineage.release(root);    // held by its children now
  lineage.release(branch);  // held by its child now
  lineage.hold(kept);
  lineage.release(kept);
  lineage.release(twig);    // drops twig and branch, not root
  const std::int32_t a = add(lineage, kept, 5);
  const std::int32_t b = add(lineage, kept, 6);
  EXPECT_TRUE((a == twig || a == branch) && (b == twig || b == branch) && a != b) << "dropped records reused";
  EXPECT_EQ(inputs(lineage, a), (std::vector<std::int32_t>{1, 2, 5}));
  EXPECT_EQ(inputs(lineage, b), (std::vector<std::int32_t>{1, 2, 6}));
  EXPECT_EQ(lineage.logits(kept)[0], 2.0f);
  EXPECT_EQ(lineage.attention(b)[3], 63.0f);
  lineage.reset(2, 4, 2);
  EXPECT_EQ(add(lineage, -1, 7), 0) << "a reset forgets every record";
  const std::int32_t second = add(lineage, 0, 8);
  EXPECT_EQ(lineage.open(second, 9), -1) << "no room past the capacity";
  lineage.release(second);
  EXPECT_EQ(lineage.open(0, 9), second) << "room again once a record goes";
}

}  // namespace
}  // namespace quenta
