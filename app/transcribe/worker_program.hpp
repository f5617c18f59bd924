#pragma once

#include <expected>
#include <optional>
#include <string>

namespace orrin::transcribe {

// The environment variable that names the worker executable.
inline constexpr const char* kWorkerVariable = "ORRIN_TRANSCRIBE_WORKER";

// The orrin-lirra executable to start: the option's path, else the
// environment variable's (when not empty), else orrin-lirra in this
// program's own folder.
std::expected<std::string, std::string> worker_program(const std::optional<std::string>& option);

}  // namespace orrin::transcribe
