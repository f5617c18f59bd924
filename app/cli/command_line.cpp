#include "app/cli/command_line.hpp"

namespace orrin::cli {

Mode parse(std::span<const std::string_view> args) {
  if (args.size() < 2) return RunWorker{};
  const std::string_view mode = args[1];
  if (mode == "--version") return PrintVersion{};
  if (mode == "--lirra-worker") return RunWorker{};
  if (mode == "--self-test" && args.size() >= 3) {
    RunSelfTest run{std::string(args[2]), std::nullopt};
    // The first "--expect" anywhere in the list wins, even at position 0 or 2.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--expect") {
        if (i + 1 < args.size()) run.expected_word = std::string(args[i + 1]);
        break;
      }
    }
    return run;
  }
  return ShowUsage{};
}

}  // namespace orrin::cli
