#pragma once

#include <cstdint>
#include <vector>

namespace orrin::platform {

// One physical core and its efficiency class: higher means faster cores;
// every core of a uniform processor has class 0.
struct CoreRecord {
  std::int32_t efficiency_class = 0;
};

// The processor's core records; empty when the system cannot tell.
std::vector<CoreRecord> processor_cores();

// Logical processors this process may run on (its affinity mask), at least 1.
std::int32_t active_processor_count();

// The logical processor the calling thread runs on now; -1 when the system
// cannot tell.
std::int32_t current_processor();

// Moves the calling thread to another of the processors it may run on than
// `processor`, and leaves the set it may run on as it was (the scheduler may
// bring it back later). False when it may run nowhere else.
bool move_off_processor(std::int32_t processor);

}  // namespace orrin::platform
