/*
 * Widens the result of getpid to an unsigned 64-bit number.
 */
#include "platform/process.hpp"

#include <unistd.h>

namespace orrin::platform {

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace orrin::platform
