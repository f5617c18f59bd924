#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace lirra {

// Stores the bytes at path, best effort: written to a private temporary file
// in the same folder and renamed into place, so a reader of path sees the old
// file or the complete new one. Failures are silent; the caller already has
// the bytes and the next run simply fetches again.
void store_in_cache(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// name.<pid>.<nanoseconds since 1970>.partial, from the file name of path
// ("archive" when it has none).
std::string partial_file_name(const std::filesystem::path& path);

}  // namespace lirra
