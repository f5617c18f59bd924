/*
 * Builds the JSON reply by appending to a single string, in a fixed field order. Transcript and
 * word texts pass through append_escaped, while times, probabilities and rates pass through
 * append_number with the precision given by each format. The functions keep no state between
 * calls.
 */
#include "engine/api/envelope.hpp"

#include <algorithm>
#include <cstdio>

namespace quenta {
namespace {

// printf-style fixed-point number, formatted into a 96-byte scratch buffer.
void append_number(std::string& out, const char* format, double value) {
  char buffer[96];
  const int n = std::snprintf(buffer, sizeof buffer, format, value);
  // snprintf returns the length it wanted, not the length it wrote, so the count is capped at the
  // 95 characters that fit. A negative result, meaning a formatting error, appends nothing.
  if (n > 0) out.append(buffer, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof buffer) - 1)));
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the control-byte
    // test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
}

std::string write_envelope(std::string_view text, std::string_view language,
                           std::optional<std::span<const WordTiming>> words, double ttft_ms, double decode_tps) {
  std::string out = "{\"text\":\"";
  append_escaped(out, text);
  out += "\",\"language\":\"";
  out += language;
  out += '"';
  if (words) {
    out += ",\"words\":[";
    for (std::size_t i = 0; i < words->size(); ++i) {
      const WordTiming& w = (*words)[i];
      if (i > 0) out += ',';
      out += "{\"word\":\"";
      append_escaped(out, w.text);
      out += "\",\"start\":";
      append_number(out, "%.2f", w.start);
      out += ",\"end\":";
      append_number(out, "%.2f", w.end);
      out += ",\"probability\":";
      append_number(out, "%.3f", w.probability);
      out += '}';
    }
    out += ']';
  }
  out += ",\"ttft_ms\":";
  append_number(out, "%.1f", ttft_ms);
  out += ",\"decode_tps\":";
  append_number(out, "%.1f", decode_tps);
  out += '}';
  return out;
}

}  // namespace quenta
