/*
 * Builds byte vectors for tests from hex text, plain text or several containers joined in order.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orrin::test {

// "0C 00 1f" -> {0x0C, 0x00, 0x1F}; anything that is not a hex digit separates.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The pending first digit of a pair, or -1 when none is waiting.
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // Skipping leaves high untouched, so "1 2" also gives 0x12; an unpaired last digit is dropped.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

template <class... Parts>
std::vector<std::uint8_t> concat(const Parts&... parts) {
  std::vector<std::uint8_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

}  // namespace orrin::test
