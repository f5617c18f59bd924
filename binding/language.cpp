/*
 * Wraps find_language so that an unknown code becomes an error carrying its text.
 */
#include "binding/language.hpp"

namespace lirra {

std::expected<Language, Error> parse_language(std::string_view text) {
  if (const auto language = find_language(text)) return *language;
  return std::unexpected(Error(errors::UnsupportedLanguage{std::string(text)}));
}

}  // namespace lirra
