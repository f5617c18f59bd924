#include "app/guard/guard_settings.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "app/logging/logging.hpp"
#include "text/debug_quote.hpp"
#include "text/utf8.hpp"

namespace orrin::guard {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A whole decimal number in single precision: optional sign, digits with an
// optional fraction and exponent, or inf, infinity and nan.
std::optional<float> parse_number(std::string_view text) {
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  const char* const last = text.data() + text.size();
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), last, value, std::chars_format::general);
  if (end != last) return std::nullopt;
  if (ec == std::errc()) return value;
  // Out of single-precision range: a tiny number rounds to zero (or a
  // subnormal), a huge one to infinity.
  double wide = 0;
  const auto [wide_end, wide_ec] = std::from_chars(text.data(), last, wide, std::chars_format::general);
  if (wide_ec != std::errc() || wide_end != last) return std::nullopt;
  if (std::fabs(wide) > std::numeric_limits<float>::max()) {
    const float infinity = std::numeric_limits<float>::infinity();
    return std::signbit(wide) ? -infinity : infinity;
  }
  return static_cast<float>(wide);
}

}  // namespace

ParsedGuardSetting parse_guard_setting(std::optional<std::string_view> value) {
  const GuardSettings on{};
  if (!value || !utf8::is_valid(*value)) return {on, std::nullopt};
  const std::string_view trimmed = utf8::trim_white_space(*value);
  if (trimmed.empty()) return {on, std::nullopt};

  const std::string lower = ascii_lower(trimmed);
  for (const std::string_view off : {"0", "no", "off", "false"}) {
    if (lower == off) return {GuardSettings{.enabled = false}, std::nullopt};
  }
  for (const std::string_view yes : {"1", "on", "yes", "true"}) {
    if (lower == yes) return {on, std::nullopt};
  }
  if (const auto p = parse_number(lower); p && *p >= 0.0f && *p <= 1.0f) {
    return {GuardSettings{.enabled = true, .threshold = *p}, std::nullopt};
  }
  return {on, std::string(kGuardVariable) + "=" + debug_quote(trimmed) +
                  " is not off, on or a probability; ignored"};
}

GuardSettings read_guard_settings() {
  const char* value = std::getenv(std::string(kGuardVariable).c_str());
  auto parsed = parse_guard_setting(value ? std::optional<std::string_view>(value) : std::nullopt);
  if (parsed.warning) log::get(log::kGuard)->warn("{}", *parsed.warning);
  return parsed.settings;
}

std::string start_up_line(const GuardSettings& settings) {
  if (!settings.enabled) return "lirra worker: keyword guard off";
  // Shortest digits that read back as the same number, never an exponent.
  std::array<char, 64> digits{};
  const auto [end, ec] =
      std::to_chars(digits.data(), digits.data() + digits.size(), settings.threshold, std::chars_format::fixed);
  const std::string threshold = ec == std::errc() ? std::string(digits.data(), end) : "?";
  return "lirra worker: keyword guard on (p < " + threshold + ")";
}

}  // namespace orrin::guard
