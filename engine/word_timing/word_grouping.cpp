#include "engine/word_timing/word_grouping.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenta {
namespace {

constexpr double kMedianCap = 0.7;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with_space(std::string_view s) { return !s.empty() && s.front() == ' '; }

bool only_ascii_punctuation(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return kAsciiPunctuation.find(c) != std::string_view::npos; });
}

double round_centiseconds(double seconds) { return std::round(seconds * 100.0) * 0.01; }

struct Draft {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;
  std::size_t first = 0;  // index of its first token
};

// A token starts a word when it carries a space, or when it is punctuation
// that the next word-bearing token does not continue.
std::vector<Draft> join_tokens(std::span<const std::string> texts, std::span<const double> times) {
  const std::size_t n = texts.size();
  std::vector<bool> punctuation(n);
  for (std::size_t k = 0; k < n; ++k) punctuation[k] = in_set(kAsciiPunctuation, trim(texts[k]));
  // next_joins[k]: the first later token that is not punctuation exists and carries no space.
  std::vector<bool> next_joins(n, false);
  for (std::size_t k = n; k-- > 1;)
    next_joins[k - 1] = punctuation[k] ? next_joins[k] : !starts_with_space(texts[k]);

  std::vector<Draft> words;
  for (std::size_t k = 0; k < n; ++k) {
    if (words.empty() || starts_with_space(texts[k]) || (punctuation[k] && !next_joins[k])) {
      words.push_back({.text = texts[k], .start = times[k], .first = k});
    } else {
      words.back().text += texts[k];
    }
  }
  return words;
}

struct Durations {
  double median = 0.0;
  double max = 0.0;
  bool any = false;
};

Durations typical_duration(const std::vector<Draft>& words) {
  std::vector<double> d;
  for (const Draft& w : words)
    if (w.end != w.start) d.push_back(w.end - w.start);
  if (d.empty()) return {};
  std::ranges::sort(d);
  const std::size_t m = d.size() / 2;
  const double median = std::min(d.size() % 2 == 1 ? d[m] : (d[m - 1] + d[m]) / 2.0, kMedianCap);
  return {.median = median, .max = 2.0 * median, .any = true};
}

// An over-long word that ends a sentence, or that follows one, loses the
// part beyond twice the typical duration on the side of the boundary.
void shorten_at_sentence_ends(std::vector<Draft>& words, const Durations& typical) {
  if (!typical.any) return;
  for (std::size_t w = 1; w < words.size(); ++w) {
    Draft& word = words[w];
    if (!(word.end - word.start > typical.max)) continue;
    if (in_set(kSentenceEnds, word.text)) {
      word.end = word.start + typical.max;
    } else if (in_set(kSentenceEnds, words[w - 1].text)) {
      word.start = word.end - typical.max;
    }
  }
}

// An opening mark standing alone before a word it touches joins that word.
void attach_leading_marks(std::vector<Draft>& words) {
  if (words.size() < 2) return;
  std::size_t following = words.size() - 1;
  for (std::size_t i = words.size() - 1; i-- > 0;) {
    std::string& text = words[i].text;
    if (starts_with_space(text) && in_set(kLeadingMarks, trim(text)) && !starts_with_space(words[following].text)) {
      words[following].text = text + words[following].text;
      text.clear();
    } else {
      following = i;
    }
  }
}

// Closing marks and runs of punctuation join the word before them.
void attach_trailing_marks(std::vector<Draft>& words) {
  std::size_t previous = 0;
  for (std::size_t c = 1; c < words.size(); ++c) {
    std::string& text = words[c].text;
    const bool mark = in_set(kTrailingMarks, text) || only_ascii_punctuation(text);
    std::string& before = words[previous].text;
    if (mark && (before.empty() || before.back() != ' ')) {
      before += text;
      text.clear();
    } else {
      previous = c;
    }
  }
}

// A first word that swallowed the silence before the speech starts at most
// twice the typical duration before its end, and not before the attention
// on the first word-bearing token allows.
void fit_first_word(std::vector<WordTiming>& words, const Durations& typical, double floor) {
  if (words.empty()) return;
  WordTiming& first = words[0];
  WordTiming* second = words.size() > 1 ? &words[1] : nullptr;
  const double long_span = 4.0 * typical.median;
  if (first.end > long_span &&
      (first.end - first.start > typical.max || (second != nullptr && second->end - first.start > long_span))) {
    if (second != nullptr && second->end - second->start > typical.max) {
      const double boundary = std::max(second->end * 0.5, second->end - typical.max);
      first.end = boundary;
      second->start = boundary;
    }
    first.start = std::max(0.0, first.end - typical.max);
  }
  first.start = std::min(std::max(first.start, floor), first.end);
}

}  // namespace

std::vector<WordTiming> group_words(std::span<const std::string> texts, std::span<const double> times,
                                    std::span<const float> probabilities, double first_start_floor) {
  const std::size_t n = texts.size();
  if (n == 0 || times.size() < n + 1 || probabilities.size() < n) return {};
  std::vector<Draft> words = join_tokens(texts, times);
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::size_t a = words[w].first;
    const std::size_t b = w + 1 < words.size() ? words[w + 1].first : n;
    words[w].end = times[b];
    const float share = 1.0f / static_cast<float>(b - a);
    for (std::size_t k = a; k < b; ++k) words[w].probability += static_cast<double>(probabilities[k] * share);
  }
  const Durations typical = typical_duration(words);
  shorten_at_sentence_ends(words, typical);
  attach_leading_marks(words);
  attach_trailing_marks(words);

  std::vector<WordTiming> out;
  for (Draft& w : words) {
    const std::string_view text = trim(w.text);
    if (text.empty()) continue;
    out.push_back({.text = std::string(text),
                   .start = round_centiseconds(w.start),
                   .end = round_centiseconds(w.end),
                   .probability = w.probability});
  }
  fit_first_word(out, typical, first_start_floor);
  return out;
}

}  // namespace quenta
