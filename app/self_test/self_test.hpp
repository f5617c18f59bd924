#pragma once

#include <expected>
#include <optional>
#include <string>

namespace orrin::self_test {

// Checks an installed worker end to end with the recording at wav_path.
// Returns the failure text on failure.
std::expected<void, std::string> run(const std::string& wav_path,
                                     const std::optional<std::string>& expected_word);

}  // namespace orrin::self_test
