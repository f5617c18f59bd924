#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/worker/chunk_text.hpp"

namespace orrin::transcribe {

// Where one piece lay and the language it was heard in.
struct PieceSummary {
  double start_s = 0;
  double end_s = 0;
  std::optional<std::string> language;
};

// The transcript of one input, its pieces merged.
struct FileTranscript {
  std::string source;  // the path as given, "-" for standard input
  double audio_s = 0;
  std::string text;
  std::optional<std::string> language;  // the first piece's that has one
  std::vector<worker::Word> words;      // times from the start of the recording
  std::vector<PieceSummary> pieces;
};

}  // namespace orrin::transcribe
