#pragma once

#include <string_view>

namespace orrin::ipc {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace orrin::ipc
