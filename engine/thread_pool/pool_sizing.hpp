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

// The count a thread setting allows: a whole number from 1 up caps the
// machine's count; anything else (unset, blank, 0, words) leaves it.
std::int32_t capped_thread_count(std::int32_t machine_count, const char* setting);

// The same rule applied to this machine, capped by QUENTA_THREADS.
std::int32_t pool_thread_count();

}  // namespace quenta
