#pragma once

#include <string>

namespace orrin::platform {

// The system's description of an errno value, e.g. "Bad file descriptor (os error 9)".
std::string os_error_text(int error_number);

}  // namespace orrin::platform
