/*
 * Builds the options for one request, runs the transcriber and converts the result with
 * chunk_text_from.
 */
#include "app/worker/transcribe_request.hpp"

namespace orrin::worker {

std::expected<ChunkText, std::string> transcribe_request(
    Transcriber& transcriber, std::span<const float> pcm,
    const std::optional<std::string>& language, const std::vector<std::string>& keywords) {
  lirra::TranscribeOptions options;
  options.keywords = keywords;
  // Requested whatever the caller passes, because chunk_text_from copies a start and end time for
  // each word.
  options.word_timestamps = true;
  if (language) options.language = lirra::find_language(*language);
  auto transcript = transcriber.transcribe(pcm, options);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  return chunk_text_from(*transcript);
}

}  // namespace orrin::worker
