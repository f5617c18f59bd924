#pragma once

#include <string_view>

namespace orrin {

// Printed by --version, compared by the worker's handshake and passed by the
// self-test to the worker it starts.
inline constexpr std::string_view kProgramVersion = "0.0.9";

}  // namespace orrin
