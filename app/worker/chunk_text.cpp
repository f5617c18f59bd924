#include "app/worker/chunk_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/ipc/debug_form.hpp"
#include "text/utf8.hpp"

namespace orrin::worker {

double log_probability_term(float p) {
  constexpr double kFloor = 0.000001;
  // Comparisons with NaN are false, so without this branch the result would hang on the argument
  // order of min and max.
  if (std::isnan(p)) return std::log(kFloor);
  // The floor keeps a single zero from turning the whole sum into minus infinity: 0 gives about
  // -13.8, while 1 gives 0.
  return std::log(std::min(1.0, std::max(kFloor, static_cast<double>(p))));
}

std::uint32_t saturating_increment(std::uint32_t count) {
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

ChunkText chunk_text_from(const lirra::Transcript& transcript) {
  ChunkText chunk;
  chunk.text = std::string(orrin::utf8::trim_white_space(transcript.text));
  if (!transcript.language.empty()) chunk.language = transcript.language;
  chunk.words.reserve(transcript.words.size());
  for (const lirra::Word& word : transcript.words) {
    std::optional<Probability> confidence;
    // clamp would let NaN through and turn an infinity into 0 or 1, which would look like a real
    // probability.
    if (std::isfinite(word.probability)) {
      confidence = Probability{std::clamp(word.probability, 0.0f, 1.0f)};
    }
    chunk.words.push_back(Word{word.word, word.start, word.end, confidence});
  }
  if (!transcript.words.empty()) {
    ipc::Confidence confidence;
    // Reads the raw probabilities, not the clamped ones, so a word whose own confidence is absent
    // still counts: 0.5 and NaN add about -0.69 and -13.82, and two words.
    for (const lirra::Word& word : transcript.words) {
      confidence.log_sum += log_probability_term(word.probability);
      confidence.words = saturating_increment(confidence.words);
    }
    chunk.confidence = confidence;
  }
  return chunk;
}

ipc::ChunkWire to_wire(const ChunkText& chunk) {
  // The initialisers are positional and must follow the order of ChunkWire's fields.
  ipc::ChunkWire wire{chunk.text, chunk.language, {}, chunk.confidence, {}};
  wire.words.reserve(chunk.words.size());
  wire.probabilities.reserve(chunk.words.size());
  for (const Word& word : chunk.words) {
    wire.words.push_back(ipc::WordWire{word.text, word.start, word.end});
    // An absent confidence is sent as an empty entry, not skipped, so that probabilities[i] keeps
    // belonging to words[i].
    wire.probabilities.push_back(word.confidence ? std::optional(word.confidence->value)
                                                 : std::nullopt);
  }
  return wire;
}

ChunkText from_wire(const ipc::ChunkWire& wire) {
  ChunkText chunk{wire.text, wire.language, {}, wire.confidence};
  chunk.words.reserve(wire.words.size());
  for (std::size_t i = 0; i < wire.words.size(); ++i) {
    const ipc::WordWire& word = wire.words[i];
    Word& out = chunk.words.emplace_back(Word{word.text, word.start, word.end, std::nullopt});
    if (i < wire.probabilities.size() && wire.probabilities[i].has_value()) {
      out.confidence.emplace(Probability{*wire.probabilities[i]});
    }
  }
  return chunk;
}

std::string debug_form(const ChunkText& chunk) { return ipc::debug::transcript(to_wire(chunk)); }

}  // namespace orrin::worker
