#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/messages.hpp"
#include "binding/transcript.hpp"

namespace orrin::worker {

// A word probability within [0, 1].
struct Probability {
  float value = 0;
  bool operator==(const Probability&) const = default;
};

// One word of the worker's transcript (times in seconds from the start of the
// request's audio).
struct Word {
  std::string text;
  float start = 0;
  float end = 0;
  std::optional<Probability> confidence;  // absent when the engine's value was not finite
  bool operator==(const Word&) const = default;
};

// The worker's transcript of one request, sent as a ChunkWire.
struct ChunkText {
  std::string text;
  std::optional<std::string> language;
  std::vector<Word> words;
  std::optional<ipc::Confidence> confidence;  // absent when there are no words
  bool operator==(const ChunkText&) const = default;
};

// The natural logarithm of p clamped to [0.000001, 1], in double precision;
// a p that is not a number counts as 0.000001.
double log_probability_term(float p);

// Adds one to a word count, saturating at the largest u32.
std::uint32_t saturating_increment(std::uint32_t count);

// The binding's transcript as the worker reports it: text trimmed of Unicode
// white space, an empty language absent, probabilities clamped (absent when
// not finite), and the log-sum confidence over every word.
ChunkText chunk_text_from(const lirra::Transcript& transcript);

ipc::ChunkWire to_wire(const ChunkText& chunk);
// The transcript a Done reply carries; word i takes the i-th probability.
ChunkText from_wire(const ipc::ChunkWire& wire);

// ChunkText { text: "...", language: Some("en"), words: [Word { ... }], confidence: ... }
std::string debug_form(const ChunkText& chunk);

}  // namespace orrin::worker
