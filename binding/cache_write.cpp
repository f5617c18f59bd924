/*
 * Writes a cache file under a temporary name and moves it into place. The file system calls report
 * through error codes that are then dropped, and a single flag decides whether the temporary file
 * is deleted.
 */
#include "binding/cache_write.hpp"

#include <chrono>

#include <fmt/core.h>

#include "binding/files.hpp"
#include "text/utf8.hpp"
#include "platform/process.hpp"

namespace lirra {

std::string partial_file_name(const std::filesystem::path& path) {
  const std::string name = path.has_filename() ? orrin::utf8::decode_lossy(path.filename().native())
                                               : std::string("archive");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // For model.bin this gives a name such as model.bin.4711.1700000000000000000.partial. A clock
  // set before 1970 counts as 0, which avoids a minus sign.
  return fmt::format("{}.{}.{}.partial", name, orrin::platform::process_id(),
                     nanos < 0 ? 0 : nanos);
}

void store_in_cache(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ignored;
  const auto folder = path.parent_path();
  // A bare file name has an empty parent, so there is no folder to create.
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  const auto partial = folder / partial_file_name(path);
  bool stored = false;
  if (files::create_new(partial, bytes)) {
    std::error_code renamed;
    std::filesystem::rename(partial, path, renamed);
    stored = !renamed;
  }
  if (!stored) std::filesystem::remove(partial, ignored);
}

}  // namespace lirra
