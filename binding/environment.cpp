/*
 * Copies environment variables out of the process, optionally only when valid UTF-8.
 */
#include "binding/environment.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace lirra::env {

std::optional<std::string> raw(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view need not have.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> text(std::string_view name) {
  auto value = raw(name);
  if (value && !orrin::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace lirra::env
