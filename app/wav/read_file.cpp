/*
 * Reads a file into memory block by block, with the handle owned by a unique_ptr so that each
 * return path closes it.
 */
#include "app/wav/read_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace orrin::wav {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string last_error_text() { return std::generic_category().message(errno); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
  // Cleared so that a value left by an earlier call cannot pass for the cause of a read error
  // below.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(last_error_text());

  std::vector<std::uint8_t> bytes;
  std::uint8_t block[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, file.get());
    bytes.insert(bytes.end(), block, block + n);
    // A short block means end of file or an error, which ferror tells apart afterwards. A file of
    // exactly 65536 bytes takes a second, empty read.
    if (n < sizeof block) break;
  }
  if (std::ferror(file.get())) {
    // A directory opens but cannot be read.
    return std::unexpected(errno != 0 ? last_error_text() : std::string("read error"));
  }
  return bytes;
}

}  // namespace orrin::wav
