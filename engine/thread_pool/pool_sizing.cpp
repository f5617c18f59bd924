#include "engine/thread_pool/pool_sizing.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quenta {

std::int32_t pool_thread_count(std::span<const orrin::platform::CoreRecord> cores,
                               std::int32_t active_processors) {
  std::int32_t top_class = 0;
  for (const auto& core : cores) top_class = std::max(top_class, core.efficiency_class);
  if (top_class > 0) {
    const auto top_cores = std::ranges::count_if(
        cores, [top_class](const auto& core) { return core.efficiency_class == top_class; });
    if (top_cores >= 2) return static_cast<std::int32_t>(std::min<std::ptrdiff_t>(top_cores, kMaxHybridPoolThreads));
  }
  // A lone top-class core also ends up here.
  return std::clamp(active_processors, 1, kMaxPoolThreads);
}

std::int32_t capped_thread_count(std::int32_t machine_count, const char* setting) {
  if (setting == nullptr) return machine_count;
  const char* end = setting + std::strlen(setting);
  std::int32_t cap = 0;
  const auto [stop, error] = std::from_chars(setting, end, cap);
  if (error != std::errc{} || stop != end || cap < 1) return machine_count;
  return std::min(machine_count, cap);
}

std::int32_t pool_thread_count() {
  const auto cores = orrin::platform::processor_cores();
  return capped_thread_count(pool_thread_count(cores, orrin::platform::active_processor_count()),
                             std::getenv("QUENTA_THREADS"));
}

}  // namespace quenta
