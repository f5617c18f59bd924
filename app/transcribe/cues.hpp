#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "app/worker/chunk_text.hpp"

namespace orrin::transcribe {

// One subtitle: its time on screen and its lines.
struct Cue {
  double start = 0;  // seconds from the start of the recording
  double end = 0;
  std::vector<std::string> lines;
  bool operator==(const Cue&) const = default;
};

struct CueLimits {
  double longest_s = 7.0;      // from the first word's start to the last word's end
  std::size_t line_chars = 42;  // characters (code points) per line
  std::size_t lines = 2;
  double pause_s = 0.5;  // a silence at least this long starts a new cue
};

// Subtitles from a transcript's timed words, cut only between words: a cue
// also ends after a word that ends a sentence and before a pause, so that
// cues start when speech starts. A word longer than a line gets a line of its
// own. Cues follow each other without overlapping.
std::vector<Cue> build_cues(std::span<const worker::Word> words, const CueLimits& limits = {});

}  // namespace orrin::transcribe
