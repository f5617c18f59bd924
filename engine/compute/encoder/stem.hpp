#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/kernels/context.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

namespace quenta {

// The convolutional stem's weights: a first 3 x 3 convolution from one input
// channel to `channels`, then per further stage a depthwise 3 x 3 convolution
// and a pointwise matrix, each stage halving time and frequency (stride 2, one
// zero row and column on each side); last the projection of a flattened time
// step to the model width.
struct StemWeights {
  std::int32_t channels = 0;  // Nc
  std::int32_t stages = 0;    // S, 1 to 4
  std::int32_t mel_bins = 0;  // M
  const std::uint16_t* first = nullptr;              // 3 x 3 x Nc binary16, [row][column][channel]
  std::vector<const std::uint16_t*> depthwise;       // stages 2 ... S, 3 x 3 x Nc binary16 each
  std::vector<const QuantMatrix*> pointwise;         // stages 2 ... S, Nc x Nc
  const QuantMatrix* projection = nullptr;           // d x (Nc * F_S)
};

// Rows of one stage's output grid that the next stage still needs: rows
// [first, first + count) of F x Nc values each, channel fastest.
struct StemRows {
  std::vector<float> values;
  std::int32_t first = 0;
  std::int32_t count = 0;
};

// What the stem keeps between utterances (allocated capacity only).
struct StemWork {
  std::vector<StemRows> stages;     // index s - 1 for stage s
  std::vector<float> depthwise;     // rows x F x Nc, before the pointwise matrix
  std::vector<float> flattened;     // block rows x Nc * F_S
  std::vector<float> first_weights; // 9 x Nc floats
  std::vector<float> depthwise_weights; // (S - 1) x 9 x Nc floats, the stages' depthwise weights widened
};

// Time steps after S halvings of T frames (each rounding up).
std::int32_t stem_output_length(std::int32_t frames, std::int32_t stages);

// x0: T' x d rows for `frames` x M normalised log-mel features. The output is
// produced a block of final rows at a time; each stage computes only the rows
// the block needs and keeps the ones the next block will read again.
void run_stem(KernelContext& ctx, const StemWeights& weights, const float* features, std::int32_t frames,
              StemWork& work, float* out);

}  // namespace quenta
