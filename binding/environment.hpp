#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lirra::env {

// The variable's value as the operating system holds it, or nothing when unset.
std::optional<std::string> raw(std::string_view name);

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> text(std::string_view name);

}  // namespace lirra::env
