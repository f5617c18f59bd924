#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "binding/transcript.hpp"

namespace lirra {

// Reads the engine's JSON envelope. Members may come in any order and are all
// optional; unknown ones are skipped; a member given twice, a wrong type or
// malformed JSON is an error whose text names the problem, line and column.
std::expected<Transcript, std::string> read_envelope(std::string_view text);

// The response as an error shows it: whole up to 200 characters, else the
// first 200 followed by "... (truncated)".
std::string response_excerpt(std::string_view text);

}  // namespace lirra
