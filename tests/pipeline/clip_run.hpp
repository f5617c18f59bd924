#pragma once

// One utterance through the encoder and teacher-forced decoder steps, the
// outputs kept for comparing two runs (kernel levels, thread counts).

#include <cstdint>
#include <vector>

#include "tests/pipeline/pipeline_fixture.hpp"

namespace quenta::pipeline_testing {

struct ClipRun {
  std::vector<float> encoder;
  std::vector<std::vector<float>> logits;  // per step, B x V
  std::vector<std::int32_t> tokens;        // the tokens fed, one per step
};

inline std::int32_t argmax(std::span<const float> row) {
  return static_cast<std::int32_t>(std::ranges::max_element(row) - row.begin());
}

// Encodes the model's current features and feeds `tokens` (or, when empty,
// the greedy choice of row 0 from `first` on) to `batch` identical
// hypotheses for `steps` positions.
inline ClipRun run_clip(SpeechModel& model, std::int32_t steps, std::size_t batch,
                        std::vector<std::int32_t> tokens = {}, std::int32_t first = 1) {
  ClipRun run;
  const std::span<const float> out = encode(model);
  run.encoder.assign(out.begin(), out.end());
  Decoding decoding(model, run.encoder);
  std::vector<std::size_t> rows{0};
  for (std::size_t b = 1; b < batch; ++b) rows.push_back(decoding.branch(0, 0));
  std::int32_t next = first;
  for (std::int32_t p = 0; p < steps; ++p) {
    const std::int32_t token = tokens.empty() ? next : tokens[static_cast<std::size_t>(p)];
    run.tokens.push_back(token);
    run.logits.push_back(decoding.step(rows, p, token));
    next = argmax({run.logits.back().data(), static_cast<std::size_t>(decoding.vocabulary())});
  }
  return run;
}

}  // namespace quenta::pipeline_testing
