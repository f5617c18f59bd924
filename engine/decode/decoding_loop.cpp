#include "engine/decode/decoding_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/compute/decoder/decoder_step.hpp"
#include "engine/compute/decoder/sequences.hpp"
#include "engine/compute/memory/lineage.hpp"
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
  Search(TranscribeResult& result, SpeechModel& model, const KeywordTrie& trie, bool record)
      : result_(result), model_(model), trie_(trie), record_(record) {}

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
    if (!decode_step(model_, prompt_batch, 0, logits_, attention())) return out_of_memory();
    if (record_) {
      block_ = static_cast<std::size_t>(model_.header.heads) * static_cast<std::size_t>(frames);
      lineage().reset(static_cast<std::size_t>(vocabulary), attention_.size());
      beam_records_.assign(1, lineage().add(-1, prompt.tokens[0], logits_.data(), attention_.data(), block_,
                                            block_, attention_.size() / std::max<std::size_t>(block_, 1)));
      attention_.clear();
    }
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
      if (!decode_step(model_, batch_, s, logits_, attention())) return out_of_memory();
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

      const double best = finished.best;
      std::vector<Hypothesis> next = next_beam(beam, all_, end_id, limit, finished);
      if (record_) record_step(beam, next, finished, finished.best != best, s);
      if (auto placed = place_sequences(beam, next, s); !placed) return placed;
      beam = std::move(next);
      if (beam.empty() || finished.count >= kBeamWidth) break;
    }
    result_.decode_seconds = seconds_since(t_first);
    result_.tokens = std::move(finished.tokens);
    return {};
  }

  // The chosen tokens' pass for word timing, from the records of the search;
  // nothing when they do not hold it (a text cut at a repetition, say).
  std::optional<ForcedPass> recorded_pass() const {
    if (!record_ || best_record_ < 0) return std::nullopt;
    std::vector<ForcedPosition> positions;
    const Lineage& records = model_.lineage;
    for (const std::int32_t r : records.chain(end_record_ >= 0 ? end_record_ : best_record_))
      positions.push_back({.input = records.input(r), .logits = records.logits(r), .attention = records.attention(r)});
    return pass_from_positions(model_, result_.tokens, result_.language, positions);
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

  std::vector<float>* attention() { return record_ ? &attention_ : nullptr; }

  Lineage& lineage() { return model_.lineage; }

  // Records step s's rows that the next beam or a new best finished
  // hypothesis descends from (each a child of its hypothesis's record, which
  // it holds from now on) and hands them on.
  void record_step(const std::vector<Hypothesis>& beam, const std::vector<Hypothesis>& next, const Finished& finished,
                   bool new_best, std::int32_t s) {
    const std::size_t rows = batch_.size();
    const auto vocabulary = static_cast<std::size_t>(model_.token_embedding.rows);
    const std::size_t layers = attention_.size() / std::max<std::size_t>(rows * block_, 1);
    needed_.assign(rows, 0);
    for (const Hypothesis& h : next) needed_[static_cast<std::size_t>(h.parent)] = 1;
    if (new_best) needed_[static_cast<std::size_t>(finished.parent)] = 1;
    row_records_.assign(rows, -1);
    for (std::size_t b = 0; b < rows; ++b) {
      if (needed_[b] != 0)
        row_records_[b] = lineage().add(beam_records_[b], batch_[b]->tokens[static_cast<std::size_t>(s)],
                                        logits_.data() + b * vocabulary, attention_.data() + b * block_, block_,
                                        rows * block_, layers);
      lineage().release(beam_records_[b]);
    }
    attention_.clear();
    beam_records_.clear();
    for (const Hypothesis& h : next) {
      const std::int32_t r = row_records_[static_cast<std::size_t>(h.parent)];
      lineage().hold(r);
      beam_records_.push_back(r);
    }
    if (new_best) record_best(beam, finished, s);
    for (const std::int32_t r : row_records_) lineage().release(r);
  }

  // A new best finished hypothesis holds its parent's row record. One that
  // chose the end token also needs the position fed with it, which word
  // timing reads too: it runs now, on a copy of the parent's sequence, at the
  // position the beam runs next.
  void record_best(const std::vector<Hypothesis>& beam, const Finished& finished, std::int32_t s) {
    lineage().release(end_record_);
    lineage().release(best_record_);
    end_record_ = -1;
    best_record_ = row_records_[static_cast<std::size_t>(finished.parent)];
    lineage().hold(best_record_);
    if (!finished.ended || s + 1 >= static_cast<std::int32_t>(model_.header.max_positions)) return;
    const std::int32_t spare = take_sequence();
    free_.push_back(spare);
    auto& list = model_.sequences;
    SequenceState& source = list[static_cast<std::size_t>(beam[static_cast<std::size_t>(finished.parent)].sequence)];
    SequenceState& copy = list[static_cast<std::size_t>(spare)];
    if (!copy_sequence(model_, source, copy, s + 1)) return;
    copy.tokens.resize(static_cast<std::size_t>(s) + 1);
    copy.tokens.push_back(model_.tokenizer.end_id());
    SequenceState* const one[] = {&copy};
    if (decode_step(model_, one, s + 1, logits_, &attention_)) {
      end_record_ = lineage().add(best_record_, copy.tokens.back(), logits_.data(), attention_.data(), block_,
                                  block_, attention_.size() / std::max<std::size_t>(block_, 1));
    }
    attention_.clear();
  }

  TranscribeResult& result_;
  SpeechModel& model_;
  const KeywordTrie& trie_;
  const bool record_;
  std::size_t block_ = 0;                  // heads x frames: one layer's cross-attention of a row
  std::vector<float> attention_;           // a step's cross-attention
  std::vector<std::int32_t> beam_records_;  // per beam entry: its parent row's record
  std::vector<std::int32_t> row_records_;   // per row of the step just run; -1: nothing descends from it
  std::vector<unsigned char> needed_;
  std::int32_t best_record_ = -1;
  std::int32_t end_record_ = -1;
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
  Search search(result, model, trie, word_timing);
  if (auto searched = search.run(encoder_output, frames, language); !searched) return searched;
  if (word_timing && !result.tokens.empty()) {
    const std::optional<ForcedPass> recorded = search.recorded_pass();
    if (auto timed = time_words(result, model, frames, recorded ? &*recorded : nullptr); !timed)
      return out_of_memory();
  }
  return {};
}

}  // namespace quenta
