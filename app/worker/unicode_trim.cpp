#include "app/worker/unicode_trim.hpp"

#include <cstdint>

namespace orrin::worker {
namespace {

// The White_Space property of the Unicode character database.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Every white-space character is at most 3 bytes long in UTF-8; these decode
// just enough to recognise them.
std::size_t space_length_at_front(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (text.empty()) return 0;
  if (byte(0) < 0x80) return is_unicode_space(byte(0)) ? 1 : 0;
  if ((byte(0) & 0xE0) == 0xC0 && text.size() >= 2 && (byte(1) & 0xC0) == 0x80) {
    return is_unicode_space(char32_t(byte(0) & 0x1F) << 6 | (byte(1) & 0x3F)) ? 2 : 0;
  }
  if ((byte(0) & 0xF0) == 0xE0 && text.size() >= 3 && (byte(1) & 0xC0) == 0x80 &&
      (byte(2) & 0xC0) == 0x80) {
    const char32_t c = char32_t(byte(0) & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    return is_unicode_space(c) ? 3 : 0;
  }
  return 0;
}

std::size_t space_length_at_back(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const auto lead = static_cast<std::uint8_t>(text[text.size() - length]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return space_length_at_front(text.substr(text.size() - length)) == length ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = space_length_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = space_length_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace orrin::worker
