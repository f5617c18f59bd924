#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "engine/api/transcribe_result.hpp"
#include "engine/compute/memory/sequence_memory.hpp"
#include "engine/model/speech_model.hpp"
#include "engine/word_timing/teacher_forced.hpp"

namespace quenta {

// Times the words of result.tokens (spoken in result.language) against the
// clip's `frames` encoder frames, whose cross-attention memory is prepared:
// the tokens are fed back through the decoder on the first of the model's
// sequences (one is made when there is none), the cross-attention is aligned
// with the frames, and result.words receives the words with their start and
// end seconds and mean token probability. Without tokens, or with a language or
// token id outside the vocabulary, the words are left empty. Fails only when
// the sequence cannot get its cache block.
// With `recorded`, the pass the search already collected for these tokens
// (pass_from_positions), the decoder does not run again.
[[nodiscard]] std::expected<void, ArenaError> time_words(TranscribeResult& result, SpeechModel& model,
                                                         std::int32_t frames, const ForcedPass* recorded = nullptr);

// The time of token k for k = 0 ... n (n the end prediction): the start frame
// of its row in seconds, the last row standing for tokens beyond the rows.
std::vector<double> token_times(const std::vector<std::int32_t>& start_frames, std::size_t n,
                                double seconds_per_frame);

}  // namespace quenta
