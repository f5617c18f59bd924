#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/version.hpp"

namespace orrin::ipc {

// Set by the parent to its protocol version.
inline constexpr std::string_view kVersionVariable = "ORRIN_IPC_VERSION";

// The reason of the Unavailable reply a stale worker sends before it exits
// with kStaleExitCode; the parent takes it as the cue to restart.
inline constexpr std::string_view kRestartReason = "Restart Orrin to finish updating";
inline constexpr int kStaleExitCode = 3;

// Decides the version handshake from the raw bytes of kVersionVariable
// (std::nullopt when it is unset). Accepts an unset, empty or non-UTF-8 value
// and our own version; otherwise returns the notice to log.
std::expected<void, std::string> check_version(std::optional<std::string_view> value,
                                               std::string_view own_version = kProgramVersion);

}  // namespace orrin::ipc
