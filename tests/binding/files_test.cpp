/*
 * Tests the two file helpers against real files in a temporary directory. create_new has to refuse
 * a path that is already taken, even by a link, and leave what is there untouched; read_all has to
 * hand on the system's error code.
 */
#include "binding/files.hpp"

#include <gtest/gtest.h>

#include "tests/binding/hub_fixture.hpp"

namespace lirra::files {
namespace {

const std::vector<std::uint8_t> kBytes = {1, 2, 3};

TEST(CreateNew, WritesAFreshFileOnly) {
  hub_fixture::TempDir dir;
  const auto fresh = dir.path() / "fresh";
  ASSERT_TRUE(create_new(fresh, kBytes));
  EXPECT_EQ(*read_all(fresh), kBytes);

  const auto again = create_new(fresh, std::vector<std::uint8_t>{9});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(*read_all(fresh), kBytes);
}

TEST(CreateNew, NeverWritesThroughALink) {
  hub_fixture::TempDir dir;
  const auto target = dir.path() / "target";
  ASSERT_TRUE(hub_fixture::write_file(target, kBytes));
  std::filesystem::create_symlink(target, dir.path() / "planted");
  // An open that follows links could create the file this one names. The last check shows that
  // "absent" did not appear.
  std::filesystem::create_symlink(dir.path() / "absent", dir.path() / "dangling");

  EXPECT_FALSE(create_new(dir.path() / "planted", std::vector<std::uint8_t>{9}));
  EXPECT_FALSE(create_new(dir.path() / "dangling", std::vector<std::uint8_t>{9}));
  EXPECT_EQ(*read_all(target), kBytes);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(ReadAll, ReportsTheOperatingSystemError) {
  hub_fixture::TempDir dir;
  EXPECT_EQ(read_all(dir.path() / "absent").error(), std::errc::no_such_file_or_directory);
  // A directory exists and may be readable, yet it has no bytes to return as a file.
  EXPECT_EQ(read_all(dir.path()).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_all("").error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(hub_fixture::write_file(dir.path() / "empty", {}));
  // An empty file is a success with no bytes, not an error.
  EXPECT_EQ(read_all(dir.path() / "empty")->size(), 0u);
}

}  // namespace
}  // namespace lirra::files
