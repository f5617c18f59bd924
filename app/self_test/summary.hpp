#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"
#include "text/json_quote.hpp"

namespace orrin::self_test {

// What one run measured, printed as one JSON line.
struct Summary {
  std::string version;
  std::string target;  // e.g. x86_64-linux
  float audio_s = 0;
  std::uint64_t chunks = 0;
  std::uint64_t ready_ms = 0;
  std::uint64_t decode_ms = 0;
  float rtf = 0;
  std::optional<std::string> language;
  std::uint64_t words = 0;
  std::string transcript;
  std::uint64_t biased_ms = 0;
  std::string biased_transcript;
  std::int64_t worker_exit = 0;
  bool matched = false;
};

// {"version":"0.0.9","target":"x86_64-linux","audio_s":4.04,...,"matched":true}
// with the members in that order, no spaces, and a line feed.
std::string summary_line(const Summary& summary);

// The processor architecture and operating system this program was built for.
std::string build_target();

// The worker's exit as a number (minus the signal number when a signal ended
// it) and in words: "exit code: 3", "exit code: 0xc0000005", "signal: 9".
std::int64_t exit_number(const platform::ExitStatus& status);
std::string display_form(const platform::ExitStatus& status);

// Whether the transcript holds the expected word, both lower-cased by Unicode
// rules; no expected word, or an empty one, always matches.
bool transcript_matches(std::string_view transcript, const std::optional<std::string>& expected_word);

}  // namespace orrin::self_test
