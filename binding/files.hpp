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

// Creates or truncates the file and writes all the bytes to it.
std::expected<void, std::error_code> write_all(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);

}  // namespace lirra::files
