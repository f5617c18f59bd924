/*
 * Turns caller options into the strings an engine call takes, checking keywords one by one before
 * joining them.
 */
#include "binding/engine_options.hpp"

#include "text/utf8.hpp"

namespace lirra {

std::expected<EngineOptions, Error> to_engine_options(const TranscribeOptions& options) {
  std::string joined;
  for (const std::string& keyword : options.keywords) {
    const std::string_view trimmed = orrin::utf8::trim_white_space(keyword);
    if (trimmed.empty()) continue;
    // The trimmed text is tested, so a line break at either end is accepted while one inside would
    // split the keyword in two.
    if (trimmed.find_first_of("\n\r") != std::string_view::npos)
      return std::unexpected(Error(errors::KeywordLineBreak{keyword}));
    if (!joined.empty()) joined += '\n';
    joined += trimmed;
  }

  EngineOptions engine;
  if (!joined.empty()) {
    // The engine gets a C string, which a NUL would cut short.
    if (joined.find('\0') != std::string::npos)
      return std::unexpected(Error(errors::InteriorNul{"keywords"}));
    engine.keywords = std::move(joined);
  }
  if (options.language) engine.language = std::string(code(*options.language));
  engine.word_timestamps = options.word_timestamps;
  return engine;
}

}  // namespace lirra
