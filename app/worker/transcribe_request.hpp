#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/worker/chunk_text.hpp"
#include "app/worker/transcriber.hpp"

namespace orrin::worker {

// One transcription with word timestamps and the request's keywords. A
// language code the model does not know (including "") is dropped and the
// language detected instead. The error is the binding's error text.
std::expected<ChunkText, std::string> transcribe_request(
    Transcriber& transcriber, std::span<const float> pcm,
    const std::optional<std::string>& language, const std::vector<std::string>& keywords);

}  // namespace orrin::worker
