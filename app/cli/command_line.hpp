#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orrin::cli {

inline constexpr std::string_view kUsage =
    "usage: orrin-lirra [--lirra-worker | --self-test <wav> [--expect <word>]]\n";

struct RunWorker {};
struct PrintVersion {};
struct RunSelfTest {
  std::string wav_path;
  std::optional<std::string> expected_word;
};
struct ShowUsage {};

using Mode = std::variant<RunWorker, PrintVersion, RunSelfTest, ShowUsage>;

// Chooses the mode from the whole argument list (position 0 is the program).
Mode parse(std::span<const std::string_view> args);

}  // namespace orrin::cli
