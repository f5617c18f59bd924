#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrin::utf8 {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by
// U+FFFD, the way the Unicode standard recommends.
std::string decode_lossy(std::string_view bytes);

// The code point that starts at bytes[pos] and its length in bytes, or
// nothing when no well-formed sequence starts there.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t pos);

// Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

void append(std::string& out, char32_t code_point);

}  // namespace orrin::utf8
