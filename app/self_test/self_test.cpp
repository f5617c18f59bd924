/*
 * Reads the recording through the WAV reader and reports its length on stderr; if the file cannot
 * be read, the reader's own text is returned.
 */
#include "app/self_test/self_test.hpp"

#include <cstdio>

#include <fmt/core.h>

#include "app/wav/wav_reader.hpp"

namespace orrin::self_test {

std::expected<void, std::string> run(const std::string& wav_path, const std::optional<std::string>&) {
  auto recording = wav::read_wav_file(wav_path);
  if (!recording) return std::unexpected(std::move(recording.error()));
  // The samples are already mono at kTargetRate, whatever the file's own rate, so 8000 of them
  // print as 0.50s.
  const float audio_s = static_cast<float>(recording->size()) / static_cast<float>(wav::kTargetRate);
  fmt::print(stderr, "self-test: {}: {:.2f}s of audio\n", wav_path, audio_s);
  return std::unexpected(std::string(
      "the recording was read, but this build cannot drive a worker through the frame protocol yet"));
}

}  // namespace orrin::self_test
