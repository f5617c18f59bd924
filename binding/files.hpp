#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace lirra::files {

// The whole file, or the operating system's error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(
    const std::filesystem::path& path);

// Creates the file, which must not exist yet (not even as a symbolic link),
// and writes all the bytes to it: safe in a folder other users can write to.
std::expected<void, std::error_code> create_new(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);

}  // namespace lirra::files
