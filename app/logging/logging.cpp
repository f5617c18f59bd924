/*
 * Builds the process's loggers around one shared stderr sink, so they write nothing to standard
 * output. init() registers the default logger and one per target; get() looks a target up by name
 * and falls back to the default logger.
 */
#include "app/logging/logging.hpp"

#include <cstdlib>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace orrin::log {
namespace {

spdlog::color_mode color_mode_from_env() {
  const char* style = std::getenv("ORRIN_LOG_STYLE");
  const std::string_view value = style ? style : "";
  if (value == "always") return spdlog::color_mode::always;
  if (value == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

}  // namespace

void init() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode_from_env());
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("orrin_lirra", sink));
  for (auto target : {kStdio, kWorker, kGuard}) {
    spdlog::register_logger(std::make_shared<spdlog::logger>(std::string(target), sink));
  }
  // set_level reaches only loggers that are already registered, so it follows the loop. It also
  // has to precede the environment levels, which it would otherwise overwrite.
  spdlog::set_level(spdlog::level::info);
  // Applies SPDLOG_LEVEL over the default, to every registered logger.
  spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  if (auto logger = spdlog::get(std::string(target))) return logger;
  return spdlog::default_logger();
}

}  // namespace orrin::log
