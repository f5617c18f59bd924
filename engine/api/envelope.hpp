#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/api/transcribe_result.hpp"

namespace quenta {

// JSON string escaping of the envelope: quote, backslash, \n, \r, \t, other
// control bytes as \u00xx; every other byte unchanged.
void append_escaped(std::string& out, std::string_view text);

// The one-line JSON envelope; `words` is written only when present.
std::string write_envelope(std::string_view text, std::string_view language,
                           std::optional<std::span<const WordTiming>> words, double ttft_ms, double decode_tps);

}  // namespace quenta
