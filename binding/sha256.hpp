#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lirra {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace lirra
