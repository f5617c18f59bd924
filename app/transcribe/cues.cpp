#include "app/transcribe/cues.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace orrin::transcribe {
namespace {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const auto decoded = utf8::decode_at(text, at);
    at += decoded ? decoded->length : 1;
  }
  return count;
}

bool ends_sentence(std::string_view word) {
  for (const std::string_view mark : {".", "!", "?", "\u2026", "\u3002"}) {
    if (word.ends_with(mark)) return true;
  }
  return false;
}

class CueBuilder {
 public:
  explicit CueBuilder(const CueLimits& limits) : limits_(limits) {}

  void add(const worker::Word& word, std::string_view text) {
    const std::size_t length = code_points(text);
    if (open_ && !fits(word, length)) close();
    if (!open_) {
      cue_ = Cue{word.start, word.end, {}};
      open_ = true;
      line_length_ = 0;
    }
    if (cue_.lines.empty() || (line_length_ > 0 && line_length_ + 1 + length > limits_.line_chars)) {
      cue_.lines.emplace_back();
      line_length_ = 0;
    }
    std::string& line = cue_.lines.back();
    if (!line.empty()) {
      line += ' ';
      ++line_length_;
    }
    line += text;
    line_length_ += length;
    cue_.end = std::max<double>(cue_.end, word.end);
    last_end_ = word.end;
    sentence_ended_ = ends_sentence(text);
  }

  std::vector<Cue> finish() {
    close();
    return std::move(cues_);
  }

 private:
  bool fits(const worker::Word& word, std::size_t length) const {
    if (sentence_ended_) return false;
    if (word.start - last_end_ >= limits_.pause_s) return false;
    if (word.end - cue_.start > limits_.longest_s) return false;
    const bool same_line = line_length_ + 1 + length <= limits_.line_chars;
    return same_line || cue_.lines.size() < limits_.lines;
  }

  void close() {
    if (!open_) return;
    // The words' times can step back a little where two pieces meet.
    if (!cues_.empty()) cue_.start = std::max(cue_.start, cues_.back().end);
    cue_.end = std::max(cue_.end, cue_.start);
    cues_.push_back(std::move(cue_));
    cue_ = Cue{};
    open_ = false;
  }

  const CueLimits& limits_;
  std::vector<Cue> cues_;
  Cue cue_;  // the cue being filled, when open_
  bool open_ = false;
  std::size_t line_length_ = 0;
  double last_end_ = 0;
  bool sentence_ended_ = false;
};

}  // namespace

std::vector<Cue> build_cues(std::span<const worker::Word> words, const CueLimits& limits) {
  CueBuilder builder(limits);
  for (const worker::Word& word : words) {
    const std::string_view text = utf8::trim_white_space(word.text);
    if (!text.empty()) builder.add(word, text);
  }
  return builder.finish();
}

}  // namespace orrin::transcribe
