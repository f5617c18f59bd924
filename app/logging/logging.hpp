#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orrin::log {

// Named log targets.
inline constexpr std::string_view kStdio = "orrin_lirra::stdio";
inline constexpr std::string_view kWorker = "orrin_lirra::worker";
inline constexpr std::string_view kGuard = "orrin_lirra::guard";

// Sets up logging on standard error: level filter from SPDLOG_LEVEL (default
// "info", per-target directives such as "orrin_lirra::worker=debug"), colour
// from ORRIN_LOG_STYLE ("always", "never", otherwise only on a terminal).
// Call once, before anything else runs.
void init();

// The logger of one target; after init() every target above exists.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace orrin::log
