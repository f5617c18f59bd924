/*
 * Chooses the pool's thread count from the cores of the highest efficiency class when at least two
 * share a class above 0, and otherwise from the active processor count, with a cap in both cases.
 */
#include "engine/thread_pool/pool_sizing.hpp"

#include <algorithm>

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

std::int32_t pool_thread_count() {
  const auto cores = orrin::platform::processor_cores();
  return pool_thread_count(cores, orrin::platform::active_processor_count());
}

}  // namespace quenta
