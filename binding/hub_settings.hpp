#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/weights_descriptor.hpp"

namespace lirra::hub {

inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
inline constexpr std::uint64_t kDefaultBodyTimeoutSeconds = 900;
inline constexpr std::uint32_t kDefaultRetries = 3;
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// Download settings, read from the environment each time a download starts.
struct Settings {
  std::string endpoint;               // HF_ENDPOINT, without trailing slashes
  std::uint64_t body_timeout_seconds;  // QUENTA_DOWNLOAD_TIMEOUT
  std::uint32_t attempts;              // QUENTA_DOWNLOAD_RETRIES + 1, saturating
};
Settings read_settings();

// The rules behind read_settings, one value each (the value as read, or
// nothing when unset or not UTF-8).
std::string endpoint_from(std::optional<std::string_view> value);
std::uint64_t body_timeout_from(std::optional<std::string_view> value);
std::uint32_t attempts_from(std::optional<std::string_view> value);

// endpoint/repo/resolve/revision/file
std::string download_url(const WeightsDescriptor& weights, std::string_view endpoint);

// The delay a retry-after header asks for, when its value is a usable count
// of seconds (capped at 60); nothing for dates and anything else.
std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view value);

// Exponential back-off with jitter before retry number retries_made + 1:
// between 0.75 and 1.25 times 1 s × 2^min(retries_made, 6). The jitter is the
// nanosecond part of the wall clock.
std::chrono::milliseconds backoff_delay(std::uint32_t retries_made, std::uint32_t clock_nanos);

// The nanosecond part (0 to 999999999) of the wall clock, 0 before 1970.
std::uint32_t wall_clock_nanos();

}  // namespace lirra::hub
