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

// At most this much memory for the search's records (about what the
// teacher-forced pass keeps for a text at the position limit, so that a
// worker's peak stays where it was without them); a search that needs more
// stops recording, and word timing runs that pass instead.
constexpr std::size_t kRecordBudget = std::size_t{32} << 20;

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
    if (record_) {
      const std::int32_t layers = static_cast<std::int32_t>(model_.header.decoder_layers);
      const std::size_t attention = static_cast<std::size_t>(layers - layers / 2) * model_.header.heads *
                                    static_cast<std::size_t>(frames);
      record_limit_ = kRecordBudget / ((static_cast<std::size_t>(vocabulary) + attention) * sizeof(float));
      lineage().reset(static_cast<std::size_t>(vocabulary), attention, record_limit_);
      beam_records_.clear();
      const std::int32_t no_parent[] = {-1};
      if (record_limit_ < 2) {
        stop_recording();
      } else {
        open_records(prompt_batch, 0, no_parent);
      }
    }
    if (!step(prompt_batch, 0)) return out_of_memory();
    if (record_) {
      beam_records_.assign(1, row_records_[0]);  // the row's hold passes to the beam entry
      row_records_.clear();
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
      // Room for this step's rows and a position fed with the end token.
      if (record_ && lineage().records() + batch_.size() + 1 > record_limit_) stop_recording();
      if (record_) open_records(batch_, s, beam_records_);
      if (!step(batch_, s)) return out_of_memory();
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

  Lineage& lineage() { return model_.lineage; }

  void stop_recording() {
    record_ = false;
    beam_records_.clear();
    row_records_.clear();
    best_record_ = -1;
    end_record_ = -1;
  }

  // One record per row of step s, each a child of the record its hypothesis
  // holds (`parents`, one per row), to receive the step's outputs.
  void open_records(std::span<SequenceState* const> rows, std::int32_t s, std::span<const std::int32_t> parents) {
    row_records_.clear();
    for (std::size_t b = 0; b < rows.size(); ++b)
      row_records_.push_back(lineage().open(parents[b], rows[b]->tokens[static_cast<std::size_t>(s)]));
    attention_rows_.clear();
    for (const std::int32_t r : row_records_) attention_rows_.push_back(lineage().attention_of(r));
  }

  // A decoder step; while recording, its cross-attention goes straight into
  // the rows' records and the logits are copied there.
  std::expected<void, ArenaError> step(std::span<SequenceState* const> rows, std::int32_t s) {
    if (!record_) return decode_step(model_, rows, s, logits_);
    if (auto stepped = decode_step(model_, rows, s, logits_, attention_rows_); !stepped) return stepped;
    const auto vocabulary = static_cast<std::size_t>(model_.token_embedding.rows);
    for (std::size_t b = 0; b < rows.size(); ++b)
      std::copy_n(logits_.data() + b * vocabulary, vocabulary,
                  lineage().logits_of(row_records_[static_cast<std::size_t>(b)]));
    return {};
  }

  // Hands step s's row records on: the next beam's entries hold their
  // parents' rows, a new best finished hypothesis its parent's row; rows
  // nothing descends from go, and their hypotheses' records with them.
  void record_step(const std::vector<Hypothesis>& beam, const std::vector<Hypothesis>& next, const Finished& finished,
                   bool new_best, std::int32_t s) {
    for (const std::int32_t r : beam_records_) lineage().release(r);  // the rows hold them now
    beam_records_.clear();
    for (const Hypothesis& h : next) {
      const std::int32_t r = row_records_[static_cast<std::size_t>(h.parent)];
      lineage().hold(r);
      beam_records_.push_back(r);
    }
    const std::vector<std::int32_t> rows = std::move(row_records_);
    if (new_best) record_best(beam, finished, rows[static_cast<std::size_t>(finished.parent)], s);
    for (const std::int32_t r : rows) lineage().release(r);
  }

  // A new best finished hypothesis holds its parent's row record. One that
  // chose the end token also needs the position fed with it, which word
  // timing reads too: it runs now, on a copy of the parent's sequence, at the
  // position the beam runs next.
  void record_best(const std::vector<Hypothesis>& beam, const Finished& finished, std::int32_t parent_row,
                   std::int32_t s) {
    lineage().release(end_record_);
    lineage().release(best_record_);
    end_record_ = -1;
    best_record_ = parent_row;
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
    open_records(one, s + 1, std::span(&best_record_, 1));
    if (step(one, s + 1)) {
      end_record_ = row_records_[0];
    } else {
      lineage().release(row_records_[0]);
    }
    row_records_.clear();
  }

  TranscribeResult& result_;
  SpeechModel& model_;
  const KeywordTrie& trie_;
  bool record_;
  std::size_t record_limit_ = 0;  // records the budget holds
  std::vector<std::int32_t> beam_records_;  // per beam entry: its parent row's record
  std::vector<std::int32_t> row_records_;   // per row of the step being run
  std::vector<float*> attention_rows_;      // where each row's cross-attention goes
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
