#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orrin::self_test {

// Where the self-test finds its worker and puts its summary line.
struct Surroundings {
  std::optional<std::string> worker_program;                // default: this executable
  std::function<void(std::string_view)> write_summary;      // default: standard output
};

// Checks an installed worker end to end with the recording at wav_path, the
// way the desktop application uses it: the stale-version refusal, readiness,
// the recording in pieces, a cancelled session, a keyword-biased request and
// shutdown. Progress goes to standard error, one JSON summary line to
// write_summary. Returns the failure text on failure.
std::expected<void, std::string> run(const std::string& wav_path, const std::optional<std::string>& expected_word,
                                     const Surroundings& surroundings = {});

}  // namespace orrin::self_test
