#pragma once

#include <string>
#include <string_view>

namespace orrin::guard {

// The form in which the guard compares words and keywords: every character
// that is not a Unicode letter or digit removed, every other one replaced by
// its full lower-case mapping (which may be more than one character).
// Bytes that are not UTF-8 are dropped.
std::string normalised(std::string_view text);

// The number of characters (code points) of valid UTF-8 text.
std::size_t character_count(std::string_view text);

}  // namespace orrin::guard
