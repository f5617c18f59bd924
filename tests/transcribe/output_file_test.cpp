// The output file holds the old content or all of the new, and no temporary
// file is left behind either way.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/transcribe/output_file.hpp"

namespace orrin::transcribe {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

TEST(OutputFile, ReplacesWholeAndLeavesNothingElse) {
  const auto dir = std::filesystem::temp_directory_path() / "orrin-output-file-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto target = dir / "out.txt";
  std::ofstream(target) << "old";

  ASSERT_TRUE(replace_file(target.string(), "new text\n").has_value());
  EXPECT_EQ(contents(target), "new text\n");

  // A folder in the way: the rename fails, the temporary file goes.
  const auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_FALSE(replace_file(blocked.string(), "x").has_value());
  const auto missing = dir / "no-such-folder" / "out.txt";
  const auto refused = replace_file(missing.string(), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), missing.string() + ": No such file or directory");

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "out.txt"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orrin::transcribe
