#pragma once

#include <string_view>

namespace orrin::worker {

// The text without the Unicode white-space characters at both ends. Text that
// is not UTF-8 is trimmed only up to the first byte that does not decode.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orrin::worker
