#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenta {

struct WordTiming {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;
};

// What one transcription produced; the decoding loop and word timing fill it.
struct TranscribeResult {
  std::vector<std::int32_t> tokens;
  std::vector<WordTiming> words;
  std::int32_t language = -1;  // index into the model's language list
  std::int32_t steps = 0;
  double first_token_seconds = 0.0;
  double decode_seconds = 0.0;
};

}  // namespace quenta
