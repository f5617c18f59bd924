#include "app/transcribe/output_file.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/core.h>

#include "platform/process.hpp"

namespace orrin::transcribe {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string errno_text() { return std::generic_category().message(errno); }

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    std::error_code ignored;
    if (!kept_) std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace

std::expected<void, std::string> replace_file(const std::string& path, std::string_view content) {
  const std::filesystem::path target(path);
  TemporaryFile partial(target.parent_path() /
                        fmt::format(".{}.{}.partial", target.filename().string(), platform::process_id()));
  {
    errno = 0;
    // "x": a file of that name that is already there is never written
    // through; "e": the worker does not inherit it.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(partial.path().c_str(), "wbxe"));
    if (!file) return std::unexpected(fmt::format("{}: {}", path, errno_text()));
    if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() || std::fflush(file.get()) != 0) {
      return std::unexpected(fmt::format("{}: {}", path, errno_text()));
    }
    if (std::fclose(file.release()) != 0) return std::unexpected(fmt::format("{}: {}", path, errno_text()));
  }
  std::error_code error;
  std::filesystem::rename(partial.path(), target, error);
  if (error) return std::unexpected(fmt::format("{}: {}", path, error.message()));
  partial.keep();
  return {};
}

}  // namespace orrin::transcribe
