#include "engine/decode/decoding_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "engine/compute/decoder/decoder_step.hpp"
#include "engine/compute/decoder/sequences.hpp"
#include "engine/decode/beam_walk.hpp"
#include "engine/decode/candidates.hpp"
#include "engine/word_timing/word_timing.hpp"

namespace quenta {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) *
         1e-9;
}

std::unexpected<std::string> out_of_memory() {
  return std::unexpected(std::string("out of memory for the decoder cache"));
}

class Search {
 public:
  Search(TranscribeResult& result, SpeechModel& model, const KeywordTrie& trie)
      : result_(result), model_(model), trie_(trie) {}

  // Index of a sequence to use: the free list's last, or a new one.
  std::int32_t take_sequence() {
    if (!free_.empty()) {
      const std::int32_t s = free_.back();
      free_.pop_back();
      return s;
    }
    model_.sequences.emplace_back();
    return static_cast<std::int32_t>(model_.sequences.size() - 1);
  }

  std::expected<void, std::string> run(std::span<const float> encoder_output, std::int32_t frames,
                                       std::int32_t language) {
    const Clock::time_point t_dec = Clock::now();
    prepare_cross_memory(model_, encoder_output, frames);
    if (!begin_sequences(model_, static_cast<std::int32_t>(model_.header.max_positions))) return out_of_memory();
    free_.clear();
    if (model_.sequences.empty()) model_.sequences.emplace_back();
    for (std::size_t i = 0; i < model_.sequences.size(); ++i) free_.push_back(static_cast<std::int32_t>(i));
    const std::int32_t first = take_sequence();
    if (!bind_sequence(model_, model_.sequences[static_cast<std::size_t>(first)])) return out_of_memory();

    const std::int32_t text_tokens = model_.params.first_language;  // L0
    const std::int32_t vocabulary = model_.token_embedding.rows;
    const auto limit = static_cast<std::size_t>(model_.header.max_positions);  // P
    const std::int32_t end_id = model_.tokenizer.end_id();
    SequenceState& prompt = model_.sequences[static_cast<std::size_t>(first)];
    prompt.tokens.assign(1, model_.tokenizer.start_id());
    SequenceState* prompt_batch[] = {&prompt};
    if (!decode_step(model_, prompt_batch, 0, logits_)) return out_of_memory();
    if (language < 0) {
      std::int32_t best = text_tokens;
      for (std::int32_t id = text_tokens + 1; id < vocabulary; ++id)
        if (logits_[static_cast<std::size_t>(id)] > logits_[static_cast<std::size_t>(best)]) best = id;
      language = best - text_tokens;
    }
    result_.language = language;

    std::vector<Hypothesis> beam(1);
    beam[0].sequence = first;
    Finished finished;
    Clock::time_point t_first = Clock::now();
    for (std::int32_t s = 1;; ++s) {
      batch_.clear();
      for (Hypothesis& h : beam) {
        SequenceState& state = model_.sequences[static_cast<std::size_t>(h.sequence)];
        state.tokens.resize(static_cast<std::size_t>(s));
        state.tokens.push_back(h.tokens.empty() ? text_tokens + language : h.tokens.back());
        batch_.push_back(&state);
      }
      if (!decode_step(model_, batch_, s, logits_)) return out_of_memory();
      if (s == 1) {
        result_.first_token_seconds = seconds_since(t_dec);
        t_first = Clock::now();
      } else {
        ++result_.steps;
      }

      all_.clear();
      for (std::size_t i = 0; i < beam.size(); ++i) {
        hypothesis_candidates(beam[i], static_cast<std::int32_t>(i), trie_,
                              logits_.data() + i * static_cast<std::size_t>(vocabulary), text_tokens, marks_,
                              list_);
        all_.insert(all_.end(), list_.items().begin(), list_.items().end());
      }
      std::ranges::sort(all_, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

      std::vector<Hypothesis> next = next_beam(beam, all_, end_id, limit, finished);
      if (auto placed = place_sequences(beam, next, s); !placed) return placed;
      beam = std::move(next);
      if (beam.empty() || finished.count >= kBeamWidth) break;
    }
    result_.decode_seconds = seconds_since(t_first);
    result_.tokens = std::move(finished.tokens);
    return {};
  }

 private:
  // The last surviving child of a parent takes over its sequence; earlier
  // ones get copies of its first s + 1 positions. Childless parents free theirs.
  std::expected<void, std::string> place_sequences(const std::vector<Hypothesis>& beam, std::vector<Hypothesis>& next,
                                                   std::int32_t s) {
    std::vector<std::int32_t> remaining(beam.size(), 0);
    for (const Hypothesis& h : next) ++remaining[static_cast<std::size_t>(h.parent)];
    for (std::size_t i = 0; i < beam.size(); ++i)
      if (remaining[i] == 0) free_.push_back(beam[i].sequence);
    for (Hypothesis& h : next) {
      const std::int32_t source = beam[static_cast<std::size_t>(h.parent)].sequence;
      if (--remaining[static_cast<std::size_t>(h.parent)] == 0) {
        h.sequence = source;
        continue;
      }
      h.sequence = take_sequence();
      auto& list = model_.sequences;
      if (!copy_sequence(model_, list[static_cast<std::size_t>(source)], list[static_cast<std::size_t>(h.sequence)],
                         s + 1))
        return out_of_memory();
    }
    return {};
  }

  TranscribeResult& result_;
  SpeechModel& model_;
  const KeywordTrie& trie_;
  std::vector<std::int32_t> free_;
  std::vector<float> logits_;
  std::vector<SequenceState*> batch_;
  std::vector<Candidate> all_;
  CandidateList list_;
  CandidateMarks marks_;
};

}  // namespace

std::expected<void, std::string> decode(TranscribeResult& result, SpeechModel& model,
                                        std::span<const float> encoder_output, std::int32_t frames,
                                        std::int32_t language, const KeywordTrie& trie, bool word_timing) {
  Search search(result, model, trie);
  if (auto searched = search.run(encoder_output, frames, language); !searched) return searched;
  if (word_timing && !result.tokens.empty()) {
    if (auto timed = time_words(result, model, frames); !timed) return out_of_memory();
  }
  return {};
}

}  // namespace quenta
