/*
 * Joins the system category's message for an errno value with the number itself.
 */
#include "platform/os_error.hpp"

#include <system_error>

#include <fmt/core.h>

namespace orrin::platform {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number),
                     error_number);
}

}  // namespace orrin::platform
