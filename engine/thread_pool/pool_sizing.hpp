#pragma once

#include <cstdint>
#include <span>

#include "platform/cpu/processor_info.hpp"

namespace quenta {

inline constexpr std::int32_t kMaxPoolThreads = 12;
inline constexpr std::int32_t kMaxHybridPoolThreads = 4;

// Thread count for a new pool: on a hybrid processor the number of
// top-class cores (at most 4) when there are two or more of them, otherwise
// the active logical processors, between 1 and 12.
std::int32_t pool_thread_count(std::span<const orrin::platform::CoreRecord> cores,
                               std::int32_t active_processors);

// The same rule applied to this machine.
std::int32_t pool_thread_count();

}  // namespace quenta
