#pragma once

// Building blocks of the debug forms written into diagnostic texts:
//   Failed { id: 99, reason: "cancelled" }   Ready   Some(0.5)   None   ["a", "b"]
// Messages have their forms in codec.hpp; other records (the worker's
// transcript, for example) are put together from these pieces.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "app/ipc/messages.hpp"

namespace orrin::ipc::debug {

// A text in double quotes with backslash escapes (\" \\ \n \r \t \0, other
// control characters as \u{hex}); bytes that are not UTF-8 become \u{fffd}.
std::string quoted(std::string_view text);

// Shortest decimal that reads back to the same value, always with a fraction
// or an exponent: 0.0, 1.0, 0.25, -3.5, 1e-5, 1.5e16, NaN, inf, -inf.
std::string number(float value);
std::string number(double value);
template <std::integral T>
std::string number(T value) {
  return fmt::format("{}", value);
}

// A record or variant: "Name { a: 1, b: 2 }", or just "Name" without fields.
class Record {
 public:
  explicit Record(std::string_view name) : form_(name) {}
  Record& field(std::string_view name, std::string_view value_form);
  std::string done() const { return fields_ == 0 ? form_ : form_ + " }"; }

 private:
  std::string form_;
  int fields_ = 0;
};

// "Name(value)", e.g. Probability(0.5) or Some("en").
std::string wrapped(std::string_view name, std::string_view value_form);

template <class T, class Form>
std::string optional(const std::optional<T>& value, Form form) {
  return value ? wrapped("Some", form(*value)) : std::string("None");
}

template <class Range, class Form>
std::string sequence(const Range& values, Form form) {
  std::string out = "[";
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ", ";
    first = false;
    out += form(value);
  }
  out += ']';
  return out;
}

// Forms shared by the wire and the worker's transcript.
std::string form(const Confidence& confidence);  // Confidence { log_sum: -0.69.., words: 1 }
std::string probability(float p);                // Probability(0.5)

// A transcript as the worker holds it, whichever form carries it:
//   ChunkText { text: "hi", language: Some("en"), words: [Word { text: "hi", start: 0.0,
//   end: 0.5, confidence: Some(Probability(0.75)) }], confidence: Some(Confidence { .. }) }
// Word i takes the i-th probability; extra probabilities are not shown.
std::string transcript(const ChunkWire& chunk);

}  // namespace orrin::ipc::debug
