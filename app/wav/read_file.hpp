#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orrin::wav {

// The whole file, or the system's error text ("No such file or directory").
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path);

}  // namespace orrin::wav
