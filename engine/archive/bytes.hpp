/*
 * Assembles little-endian values byte by byte, so the pointer needs no alignment and the host's
 * byte order does not matter.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quenta {

// Little-endian reads from a buffer the caller has bounds-checked.
inline std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t read_u32(const std::uint8_t* p) {
  // Each byte is widened before its shift, since a promoted int could not hold a high byte shifted
  // by 24.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t read_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(read_u32(p)) |
         (static_cast<std::uint64_t>(read_u32(p + 4)) << 32);
}

inline float read_f32(const std::uint8_t* p) { return std::bit_cast<float>(read_u32(p)); }

}  // namespace quenta
