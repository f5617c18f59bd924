#pragma once

#include <cstdint>

#include "engine/model/speech_model.hpp"

namespace quenta {

// The key and value (d floats each) of n-gram memory k for the bound
// hypothesis at position p: its hashed n-gram rows projected, the value row
// stored in the hypothesis's arena, and the stored rows of the tap positions
// summed with the taps' weights.
void ngram_memory(SpeechModel& model, std::int32_t k, std::int32_t p, float* key, float* value);

// The table row that slot l of the memory reads for the n tokens ending at
// position p (the caller checks p >= n - 1).
std::uint32_t ngram_row(const ArchiveHeader& header, std::int32_t slot, const std::int32_t* tokens, std::int32_t p);

}  // namespace quenta
