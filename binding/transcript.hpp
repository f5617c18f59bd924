#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirra {

// The seven languages of the speech model, in this order.
enum class Language { En, De, Fr, Es, It, Nl, Pl };

inline constexpr std::array<std::string_view, 7> kLanguageCodes = {"en", "de", "fr", "es",
                                                                   "it", "nl", "pl"};

inline constexpr std::string_view code(Language language) {
  return kLanguageCodes[static_cast<std::size_t>(language)];
}

// The language of a two-letter code, ASCII letter case ignored ("EN", "En" and
// "en" give En); nullopt for anything else, including "" and three letters.
inline constexpr std::optional<Language> find_language(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < kLanguageCodes.size(); ++i) {
    if (lower(text[0]) == kLanguageCodes[i][0] && lower(text[1]) == kLanguageCodes[i][1]) {
      return static_cast<Language>(i);
    }
  }
  return std::nullopt;
}

// What a caller asks of one transcription.
struct TranscribeOptions {
  std::vector<std::string> keywords;
  bool word_timestamps = false;
  std::optional<Language> language;  // absent: the engine detects it
};

// One word of a transcript, as the engine's envelope reports it.
struct Word {
  std::string word;
  float start = 0;
  float end = 0;
  float probability = 0;
  bool operator==(const Word&) const = default;
};

// The engine's transcript of one clip; every member is present after reading.
struct Transcript {
  std::string text;
  std::string language;  // empty when the engine reported none
  std::vector<Word> words;
  float ttft_ms = 0;
  float decode_tps = 0;
  bool operator==(const Transcript&) const = default;
};

}  // namespace lirra
