#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/worker/chunk_text.hpp"
#include "app/worker/transcriber.hpp"

namespace orrin::guard {

struct GuardSettings {
  bool enabled = true;
  float threshold = 0.6f;
};

// What the guard did with one transcription.
struct Off {};
struct Clear {};
struct Kept {};
struct Spliced {
  std::uint32_t count = 0;
};
struct RecheckFailed {};
using GuardOutcome = std::variant<Off, Clear, Kept, Spliced, RecheckFailed>;

// Off, Clear, Kept, Spliced(2), RecheckFailed.
std::string debug_form(const GuardOutcome& outcome);

// True when a keyword looked forced and the clip was decoded again.
bool rechecked(const GuardOutcome& outcome);

// The settings of this process, read once at start-up.
GuardSettings read_guard_settings();

struct GuardedChunk {
  worker::ChunkText chunk;
  GuardOutcome outcome;
};

// One request's transcription, checked for keywords that biasing forced into
// the transcript. The error is the first decode's error text.
std::expected<GuardedChunk, std::string> transcribe_with_guard(
    worker::Transcriber& transcriber, const GuardSettings& settings, std::span<const float> pcm,
    const std::optional<std::string>& language, const std::vector<std::string>& keywords);

}  // namespace orrin::guard
