#pragma once

#include <string>
#include <string_view>

namespace orrin {

// Text as it appears in diagnostics: in double quotes, with backslash escapes
// for the quote, the backslash, controls and characters that do not print;
// bytes that are not UTF-8 show as \u{fffd}.
std::string debug_quote(std::string_view text);

}  // namespace orrin
