#pragma once

#include <string>
#include <string_view>

namespace orrin {

// A JSON string: double quotes, backslash escapes for the quote, the
// backslash and control characters.
std::string json_quoted(std::string_view text);

}  // namespace orrin
