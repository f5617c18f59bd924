/*
 * Decodes, checks, repairs, trims and encodes UTF-8. Decoding, validation and repair all rest on
 * one scanner that examines a single sequence and reports how many of its bytes were acceptable.
 * Callers advance by that count, which is how they stay aligned on sequence boundaries. Nothing
 * here keeps state between calls, and the trimmed result is a view into the caller's text.
 */
#include "text/utf8.hpp"

namespace orrin::utf8 {

namespace {

// Length of the well-formed prefix of the sequence starting at pos (0 when
// the lead byte itself is invalid), and whether the whole sequence is there.
struct Scan {
  std::size_t valid_prefix;
  bool complete;
  char32_t code_point;
};

// Needs pos < bytes.size(), since the lead byte is read unchecked. E2 82 AC starts with value 2,
// becomes 0x82 after the second byte and 0x20AC after the third.
Scan scan(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true, lead};

  std::size_t need;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    // Only the second byte needs a special range: after E0 it excludes overlong forms below
    // U+0800, and after ED it excludes the surrogates from U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    // Likewise, F0 excludes overlong forms below U+10000 and F4 excludes values above U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, false, 0};
  }

  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + 1 + k;
    if (i >= bytes.size()) return {taken, false, 0};
    const unsigned char b = byte(i);
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    // The offending byte is not counted, so a caller can resume on it: E2 82 41 gives a prefix of
    // 2 and the 41 is then read as A.
    if (b < lo || b > hi) return {taken, false, 0};
    value = (value << 6) | (b & 0x3F);
    ++taken;
  }
  return {taken, true, value};
}

}  // namespace

std::optional<Decoded> decode_at(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const Scan s = scan(bytes, pos);
  if (!s.complete) return std::nullopt;
  return Decoded{s.code_point, s.valid_prefix};
}

bool is_valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Scan s = scan(bytes, pos);
    if (!s.complete) return false;
    pos += s.valid_prefix;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Scan s = scan(bytes, pos);
    if (s.complete) {
      out.append(bytes.substr(pos, s.valid_prefix));
      pos += s.valid_prefix;
    } else {
      append(out, U'\uFFFD');
      // An invalid lead byte has prefix 0, so one byte is skipped to keep the loop moving.
      pos += s.valid_prefix == 0 ? 1 : s.valid_prefix;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Ill-formed bytes count as text and stop the trimming at either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_at(text, begin);
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto d = decode_at(text, start);
    // The sequence must finish exactly at end. With 41 20 80 the step back lands on the space,
    // whose length 1 falls short of the stray 80, so nothing is cut.
    if (!d || start + d->length != end || !is_white_space(d->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Expects a valid code point, as surrogates and values above U+10FFFF are not rejected. U+FFFD
// takes the three-byte branch and becomes EF BF BD.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace orrin::utf8
