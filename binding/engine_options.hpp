#pragma once

#include <expected>
#include <optional>
#include <string>

#include "binding/error.hpp"
#include "binding/transcript.hpp"

namespace lirra {

// TranscribeOptions in the form one engine call takes.
struct EngineOptions {
  std::optional<std::string> language;  // the code, or none (null at the call)
  std::optional<std::string> keywords;  // accepted keywords joined by line feeds, or none
  bool word_timestamps = false;

  const char* language_ptr() const { return language ? language->c_str() : nullptr; }
  const char* keywords_ptr() const { return keywords ? keywords->c_str() : nullptr; }
};

// Keywords are trimmed of Unicode white space and blank ones skipped; one that
// still holds a line break is KeywordLineBreak, a NUL in the joined text
// InteriorNul("keywords").
std::expected<EngineOptions, Error> to_engine_options(const TranscribeOptions& options);

}  // namespace lirra
