#include "binding/language.hpp"

namespace lirra {

std::expected<Language, Error> parse_language(std::string_view text) {
  if (text.size() == 2) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    const char folded[2] = {lower(text[0]), lower(text[1])};
    for (std::size_t i = 0; i < kLanguageCodes.size(); ++i)
      if (std::string_view(folded, 2) == kLanguageCodes[i]) return static_cast<Language>(i);
  }
  return std::unexpected(Error(errors::UnsupportedLanguage{std::string(text)}));
}

}  // namespace lirra
