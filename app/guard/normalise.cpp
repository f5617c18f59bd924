#include "app/guard/normalise.hpp"

#include <array>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "text/utf8.hpp"

namespace orrin::guard {
namespace {

bool is_alphanumeric(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(code)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The character's own lower-case mapping, without context: a capital sigma
// becomes σ wherever it stands, İ becomes i and a combining dot.
void append_lower(std::string& out, char32_t c) {
  std::array<UChar, 2> one{};
  int32_t one_length = 0;
  U16_APPEND_UNSAFE(one.data(), one_length, static_cast<UChar32>(c));
  std::array<UChar, 8> lower{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), one.data(), one_length, "", &status);
  if (U_FAILURE(status) || length > static_cast<int32_t>(lower.size())) {
    utf8::append(out, c);
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 mapped;
    U16_NEXT_UNSAFE(lower.data(), i, mapped);
    utf8::append(out, static_cast<char32_t>(mapped));
  }
}

}  // namespace

std::string normalised(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = utf8::decode_at(text, pos);
    if (!decoded) {
      ++pos;
      continue;
    }
    if (is_alphanumeric(decoded->code_point)) append_lower(out, decoded->code_point);
    pos += decoded->length;
  }
  return out;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

}  // namespace orrin::guard
