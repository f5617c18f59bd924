#pragma once

#include <cstdint>

namespace orrin::platform {

// The id of the running process.
std::uint64_t process_id();

}  // namespace orrin::platform
