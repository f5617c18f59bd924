#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orrin::guard {

inline constexpr std::string_view kGuardVariable = "ORRIN_LIRRA_GUARD";

struct GuardSettings {
  bool enabled = true;
  float threshold = 0.6f;  // within [0, 1]
  bool operator==(const GuardSettings&) const = default;
};

// The settings a value of ORRIN_LIRRA_GUARD gives (nullopt: unset), and the
// warning to log when the value is no setting at all.
struct ParsedGuardSetting {
  GuardSettings settings;
  std::optional<std::string> warning;
};
ParsedGuardSetting parse_guard_setting(std::optional<std::string_view> value);

// The settings of this process, from the environment; logs the warning on
// the guard's target. Read once, at start-up.
GuardSettings read_guard_settings();

// "lirra worker: keyword guard on (p < 0.6)" or "lirra worker: keyword guard off".
std::string start_up_line(const GuardSettings& settings);

}  // namespace orrin::guard
