/*
 * Builds a Transcript from the engine's JSON in a single pass, with no document tree in between.
 * read_envelope hands the text to the library's SAX parser, which calls Reader for values, keys
 * and brackets; Reader tracks the open containers on a stack and writes the wanted values straight
 * into the transcript. The iterators and Reader share one count of characters read, which is where
 * its own error positions come from. A callback that returns false ends the parse, and
 * read_envelope then returns the stored error text in place of the transcript.
 */
#include "binding/envelope.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "text/utf8.hpp"

namespace lirra {

namespace {

using json = nlohmann::json;

// A character iterator that tells how far the JSON lexer has read, so that
// errors found between lexer tokens can name their line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The count sits outside the iterator so that copies of it all add to one total, which Reader
  // reads as well.
  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

enum class Member { Text, Language, Words, TtftMs, DecodeTps, Word, Start, End, Probability, Other };

// Envelope and word names are looked up separately, so "start" beside "text" is unknown and
// skipped, as is "text" inside a word.
Member envelope_member(std::string_view name) {
  if (name == "text") return Member::Text;
  if (name == "language") return Member::Language;
  if (name == "words") return Member::Words;
  if (name == "ttft_ms") return Member::TtftMs;
  if (name == "decode_tps") return Member::DecodeTps;
  return Member::Other;
}

Member word_member(std::string_view name) {
  if (name == "word") return Member::Word;
  if (name == "start") return Member::Start;
  if (name == "end") return Member::End;
  if (name == "probability") return Member::Probability;
  return Member::Other;
}

// What a value event found.
enum class Kind { Null, Boolean, Integer, Float, String, Object, Array };

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Integer: return "an integer";
    case Kind::Float: return "a number";
    case Kind::String: return "a string";
    case Kind::Object: return "an object";
    case Kind::Array: return "an array";
  }
  return "a value";
}

// Builds the Transcript straight from the parser's events.
class Reader final : public nlohmann::json_sax<json> {
 public:
  Reader(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  Transcript& transcript() { return transcript_; }
  const std::string& error() const { return error_; }

  // A null does not stand for a missing member: {"language": null} fails, while null under an
  // unknown name is skipped.
  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool) override { return scalar(Kind::Boolean); }
  bool number_integer(number_integer_t value) override {
    return number(Kind::Integer, static_cast<float>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return number(Kind::Integer, static_cast<float>(value));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return number(Kind::Float, static_cast<float>(value));
  }
  bool binary(binary_t&) override { return scalar(Kind::Null); }  // JSON text has none

  bool string(string_t& value) override {
    std::string* target = nullptr;
    switch (pending_) {
      case Member::Text: target = &transcript_.text; break;
      case Member::Language: target = &transcript_.language; break;
      // words.back() exists here because Member::Word is set only by a key inside a word object,
      // and start_object appends the word before opening that frame.
      case Member::Word: target = &transcript_.words.back().word; break;
      default: return scalar(Kind::String);
    }
    if (place() != Place::Member) return scalar(Kind::String);
    *target = std::move(value);
    return true;
  }

  bool start_object(std::size_t) override {
    switch (place()) {
      case Place::Top: return open(Frame::Envelope);
      // A container inside a skipped one gets its own Skip frame, so that its end event pops the
      // right level.
      case Place::Skipped: return open(Frame::Skip);
      case Place::WordsElement:
        transcript_.words.emplace_back();
        return open(Frame::WordObject);
      case Place::Member: return pending_ == Member::Other ? open(Frame::Skip) : wrong_type(Kind::Object);
    }
    return false;
  }

  bool start_array(std::size_t) override {
    const Place where = place();
    if (where == Place::Skipped || (where == Place::Member && pending_ == Member::Other))
      return open(Frame::Skip);
    if (where == Place::Member && pending_ == Member::Words) return open(Frame::Words);
    return wrong_type(Kind::Array);
  }

  bool key(string_t& name) override {
    // Names inside skipped values are neither checked nor mapped, and pending_ stays Other there.
    if (place() == Place::Skipped) return true;
    auto& seen = seen_.back();
    // Unknown names count too: {"a":1,"a":2} fails. The list belongs to the innermost object, so
    // two words may each have a "start".
    if (std::ranges::find(seen, name) != seen.end())
      return fail(fmt::format("duplicate member \"{}\"", name));
    seen.push_back(name);
    pending_ = frames_.back() == Frame::Envelope ? envelope_member(name) : word_member(name);
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Drop the library's id; a syntax error's text already names the line
    // and column, other errors (a number out of range) get them here.
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...".
    if (const auto bracket = what.find("] "); what.starts_with("[json.") && bracket != what.npos)
      what.remove_prefix(bracket + 2);
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&e) == nullptr)
      return fail(std::string(what));
    error_ = std::string(what);
    return false;
  }

 private:
  enum class Frame { Envelope, Words, WordObject, Skip };
  // Where the next value goes.
  enum class Place { Top, Skipped, WordsElement, Member };

  Place place() const {
    if (frames_.empty()) return Place::Top;
    if (frames_.back() == Frame::Skip) return Place::Skipped;
    if (frames_.back() == Frame::Words) return Place::WordsElement;
    return Place::Member;
  }

  // frames_ and seen_ grow and shrink together, so seen_.back() belongs to the innermost
  // container; an array's list stays empty. Resetting pending_ keeps the outer key from applying
  // to values inside.
  bool open(Frame frame) {
    frames_.push_back(frame);
    seen_.emplace_back();
    pending_ = Member::Other;
    return true;
  }

  bool close() {
    frames_.pop_back();
    seen_.pop_back();
    pending_ = Member::Other;
    return true;
  }

  // A value the envelope has no place for, unless it is being skipped.
  bool scalar(Kind kind) {
    const Place where = place();
    if (where == Place::Skipped || (where == Place::Member && pending_ == Member::Other))
      return true;
    return wrong_type(kind);
  }

  // Integers and floats share this; kind only serves the error text, so 3 under "text" is reported
  // as an integer.
  bool number(Kind kind, float value) {
    float* target = nullptr;
    switch (pending_) {
      case Member::TtftMs: target = &transcript_.ttft_ms; break;
      case Member::DecodeTps: target = &transcript_.decode_tps; break;
      case Member::Start: target = &transcript_.words.back().start; break;
      case Member::End: target = &transcript_.words.back().end; break;
      case Member::Probability: target = &transcript_.words.back().probability; break;
      default: return scalar(kind);
    }
    if (place() != Place::Member) return scalar(kind);
    *target = value;
    return true;
  }

  // Under Place::Member this is reached only for a known name, as the callers skip values of
  // Other; that is why what remains can be called a number.
  bool wrong_type(Kind found) {
    std::string_view expected;
    switch (place()) {
      case Place::Top: expected = "an envelope object"; break;
      case Place::WordsElement: expected = "a word object"; break;
      default:
        if (pending_ == Member::Words) expected = "an array of words";
        else if (pending_ == Member::Text || pending_ == Member::Language ||
                 pending_ == Member::Word)
          expected = "a string";
        else expected = "a number";
    }
    return fail(fmt::format("invalid type: {}, expected {}", kind_name(found), expected));
  }

  bool fail(std::string problem) {
    // Line and column of the last character the lexer has read.
    const std::size_t end = std::min(*consumed_, text_.size());
    const std::string_view before = text_.substr(0, end);
    const std::size_t line = static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1;
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == before.npos ? 0 : newline + 1;
    error_ = fmt::format("{} at line {}, column {}", problem, line, end - line_start);
    return false;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  Transcript transcript_;
  std::vector<Frame> frames_;
  std::vector<std::vector<std::string>> seen_;  // member names per open object
  Member pending_ = Member::Other;
  std::string error_;
};

}  // namespace

std::expected<Transcript, std::string> read_envelope(std::string_view text) {
  // The JSON library skips a leading byte order mark; the envelope has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("byte order mark before the envelope at line 1, column 1"));
  // Must outlive reader and both iterators, which keep its address.
  std::size_t consumed = 0;
  Reader reader(text, &consumed);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  // Parsing is strict by default, so text after the closing brace is an error too.
  if (!json::sax_parse(first, last, &reader)) return std::unexpected(reader.error());
  return std::move(reader.transcript());
}

std::string response_excerpt(std::string_view text) {
  constexpr std::size_t kMaxCharacters = 200;
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size(); ++characters) {
    // Tested only while text remains: exactly 200 characters come back whole, 201 are cut to 200
    // plus the suffix.
    if (characters == kMaxCharacters) return std::string(text.substr(0, pos)) + "... (truncated)";
    const auto decoded = orrin::utf8::decode_at(text, pos);
    // An undecodable byte counts as one character, so the loop still moves on past it.
    pos += decoded ? decoded->length : 1;
  }
  return std::string(text);
}

}  // namespace lirra
