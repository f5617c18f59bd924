#pragma once

#include <span>

#include "engine/compute/encoder/stem.hpp"
#include "engine/model/speech_model.hpp"

namespace quenta {

// The encoder over the model's current features: T' x d rows, owned by the
// model and valid until the next encode. T' = 0 for no frames.
std::span<const float> encode(SpeechModel& model);

// The model's stem weights as the stem reads them.
StemWeights stem_weights(const SpeechModel& model);

}  // namespace quenta
