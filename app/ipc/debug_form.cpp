#include "app/ipc/debug_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "text/debug_quote.hpp"

namespace orrin::ipc::debug {
namespace {

template <class T>
std::string shortest(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Taken from the sign bit, not from a comparison, so negative zero prints as -0.0.
  std::string out = std::signbit(value) ? "-" : "";
  const T magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";

  // Shortest round-trip digits, as d.ddddde±x.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view sci(buffer, ec == std::errc() ? end : buffer);
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars rejects a leading plus, so that is stepped over; a minus is left for it to parse.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);

  if (magnitude < T(1e-4) || magnitude >= T(1e16)) {
    out += digits[0];
    if (digits.size() > 1) out += '.' + digits.substr(1);
    return out + 'e' + std::to_string(exponent);
  }
  // 0.0025 has the digits 25 and exponent -3, so two zeros go in after the point.
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  // 1500 has the digits 15 and exponent 3: whole is 4, two zeros are appended, and the result is
  // 1500.0. For 12.5 whole is 2, which splits 125 after the 12.
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
  return out + digits.substr(0, whole) + '.' + digits.substr(whole);
}

}  // namespace

std::string quoted(std::string_view text) { return orrin::debug_quote(text); }

std::string number(float value) { return shortest(value); }
std::string number(double value) { return shortest(value); }

Record& Record::field(std::string_view name, std::string_view value_form) {
  // The first field opens the brace and later ones add a comma; done() uses the same counter to
  // decide whether to close it.
  form_ += fields_++ == 0 ? " { " : ", ";
  form_ += name;
  form_ += ": ";
  form_ += value_form;
  return *this;
}

std::string wrapped(std::string_view name, std::string_view value_form) {
  return fmt::format("{}({})", name, value_form);
}

std::string form(const Confidence& confidence) {
  return Record("Confidence")
      .field("log_sum", number(confidence.log_sum))
      .field("words", number(confidence.words))
      .done();
}

std::string probability(float p) { return wrapped("Probability", number(p)); }

std::string transcript(const ChunkWire& chunk) {
  std::string words = "[";
  for (std::size_t i = 0; i < chunk.words.size(); ++i) {
    const WordWire& word = chunk.words[i];
    const bool has_p = i < chunk.probabilities.size() && chunk.probabilities[i].has_value();
    const std::string confidence = has_p ? wrapped("Some", probability(*chunk.probabilities[i])) : "None";
    if (i > 0) words += ", ";
    words += Record("Word")
                 .field("text", quoted(word.text))
                 .field("start", number(word.start))
                 .field("end", number(word.end))
                 .field("confidence", confidence)
                 .done();
  }
  words += ']';
  return Record("ChunkText")
      .field("text", quoted(chunk.text))
      .field("language", optional(chunk.language, quoted))
      .field("words", words)
      .field("confidence", optional(chunk.confidence, [](const Confidence& c) { return form(c); }))
      .done();
}

}  // namespace orrin::ipc::debug
