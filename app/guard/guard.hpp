#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/guard/guard_settings.hpp"
#include "app/worker/chunk_text.hpp"
#include "app/worker/transcriber.hpp"

namespace orrin::guard {

// What the guard did with one transcription.
struct Off {};            // disabled: the first transcript
struct Clear {};          // nothing looked forced: the first transcript
struct Kept {};           // something looked forced, nothing could be replaced
struct Spliced {          // count stretches replaced by the unbiased decode
  std::uint32_t count = 0;
};
struct RecheckFailed {};  // the unbiased decode failed: the first transcript
using GuardOutcome = std::variant<Off, Clear, Kept, Spliced, RecheckFailed>;

// Off, Clear, Kept, Spliced(2), RecheckFailed.
std::string debug_form(const GuardOutcome& outcome);

// True when a keyword looked forced and the clip was decoded again.
bool rechecked(const GuardOutcome& outcome);

struct GuardedChunk {
  worker::ChunkText chunk;
  GuardOutcome outcome;
};

// One request's transcription, checked for keywords that biasing forced onto
// other words; those are re-decoded without keywords, in the language the
// request gave or the first decode found, and the unbiased words spliced in.
// The error is the first decode's error text; a failed second decode is not
// an error.
std::expected<GuardedChunk, std::string> transcribe_with_guard(
    worker::Transcriber& transcriber, const GuardSettings& settings, std::span<const float> pcm,
    const std::optional<std::string>& language, const std::vector<std::string>& keywords);

}  // namespace orrin::guard
