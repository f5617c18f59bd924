#pragma once

#include <string>
#include <utility>
#include <vector>

#include "binding/transcript.hpp"

namespace lirra {

// TranscribeOptions asking for the given keywords and nothing else.
inline TranscribeOptions with_keywords(std::vector<std::string> keywords) {
  TranscribeOptions options;
  options.keywords = std::move(keywords);
  return options;
}

}  // namespace lirra
