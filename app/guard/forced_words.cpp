#include "app/guard/forced_words.hpp"

#include <algorithm>

#include "app/guard/normalise.hpp"
#include "text/utf8.hpp"

namespace orrin::guard {
namespace {

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = utf8::decode_at(text, pos);
    if (!decoded) {
      ++pos;
      continue;
    }
    if (utf8::is_white_space(decoded->code_point)) return true;
    pos += decoded->length;
  }
  return false;
}

bool part_looks_forced(std::string_view part, const std::string& key) {
  if (key.size() >= part.size() || part.find(key) == std::string_view::npos) return false;
  if (part.starts_with(key)) {
    const std::string_view rest = part.substr(key.size());
    if (rest == "s" || rest == "es") return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> guard_keys(const std::vector<std::string>& keywords) {
  std::vector<std::string> keys;
  for (const std::string& keyword : keywords) {
    if (has_white_space(utf8::trim_white_space(keyword))) continue;
    std::string key = normalised(keyword);
    if (character_count(key) >= 4) keys.push_back(std::move(key));
  }
  return keys;
}

bool looks_forced(std::string_view word, const std::vector<std::string>& keys) {
  std::size_t begin = 0;
  while (begin <= word.size()) {
    const std::size_t cut = std::min(word.find_first_of("-/", begin), word.size());
    const std::string part = normalised(word.substr(begin, cut - begin));
    for (const std::string& key : keys) {
      if (part_looks_forced(part, key)) return true;
    }
    begin = cut + 1;
  }
  return false;
}

std::vector<std::size_t> forced_words(const worker::ChunkText& chunk, const std::vector<std::string>& keys,
                                      float threshold) {
  std::vector<std::size_t> forced;
  for (std::size_t i = 0; i < chunk.words.size(); ++i) {
    const auto& word = chunk.words[i];
    if (word.confidence && word.confidence->value < threshold && looks_forced(word.text, keys)) {
      forced.push_back(i);
    }
  }
  return forced;
}

}  // namespace orrin::guard
