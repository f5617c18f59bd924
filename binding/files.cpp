/*
 * Reads whole files and creates new ones through C stdio, handing I/O failures back as errno
 * codes. Both functions hold the stream in a File, which closes it on early returns.
 */
#include "binding/files.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace lirra::files {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_all(
    const std::filesystem::path& path) {
  errno = 0;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(last_error());
  std::vector<std::uint8_t> bytes;
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  // Only a hint that spares regrowth; the loop reads to the end of the file even if the size is
  // unknown or changes.
  if (!size_error) bytes.reserve(size);
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (n < sizeof chunk) {
      if (std::ferror(file.get())) return std::unexpected(last_error());
      return bytes;
    }
  }
}

std::expected<void, std::error_code> create_new(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
  errno = 0;
  File file(std::fopen(path.c_str(), "wbx"));  // x: O_EXCL, never through a planted link
  if (!file) return std::unexpected(last_error());
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    return std::unexpected(last_error());
  // fclose flushes the last buffered bytes, so its result counts as part of the write. release
  // keeps File from closing the stream a second time.
  if (std::fclose(file.release()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace lirra::files
