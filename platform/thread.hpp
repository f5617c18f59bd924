#pragma once

#include <expected>
#include <functional>
#include <string>

namespace orrin::platform {

// Runs body on a new detached thread with the given name (cut to the 15
// bytes that Linux keeps for a thread name). The error is the reason the
// thread could not be started.
std::expected<void, std::string> start_detached_thread(const std::string& name,
                                                       std::move_only_function<void()> body);

}  // namespace orrin::platform
