#include "text/debug_quote.hpp"

#include <cstdint>

#include <fmt/core.h>

#include "text/utf8.hpp"

namespace orrin {
namespace {

// Characters that do not print: controls, separators other than the space,
// and the invisible format characters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x20) return false;
  if (utf8::is_white_space(c)) return true;  // the other spaces and separators
  return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
         c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
         (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = utf8::decode_at(text, pos);
    if (!decoded) {  // not UTF-8: shown as the replacement character
      out += "\\u{fffd}";
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_unprintable(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(text.substr(pos, decoded->length));
    }
    pos += decoded->length;
  }
  out += '"';
  return out;
}

}  // namespace orrin
