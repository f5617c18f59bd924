#include "app/transcribe/worker_program.hpp"

#include <cstdlib>
#include <filesystem>

#include "platform/child_process.hpp"

namespace orrin::transcribe {

std::expected<std::string, std::string> worker_program(const std::optional<std::string>& option) {
  if (option) return *option;
  if (const char* named = std::getenv(kWorkerVariable); named && *named) return std::string(named);
  auto own = platform::current_executable_path();
  if (!own) return std::unexpected("the path of this program: " + own.error());
  return (std::filesystem::path(*own).parent_path() / "orrin-lirra").string();
}

}  // namespace orrin::transcribe
