#pragma once

#include <expected>
#include <string_view>

#include "binding/error.hpp"
#include "binding/transcript.hpp"

namespace lirra {

// One of the seven two-letter codes, ASCII letters compared without regard to
// case ("EN" gives en). Anything else is UnsupportedLanguage with the text.
std::expected<Language, Error> parse_language(std::string_view code);

}  // namespace lirra
