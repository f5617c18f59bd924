/*
 * Turns environment variables and header text into the endpoint, limits, URL and delays of a
 * download. read_settings passes each variable to its own rule, which falls back to a default when
 * the value is unusable, so a bad setting is never an error. The numeric rules share parse_count.
 */
#include "binding/hub_settings.hpp"

#include <algorithm>
#include <limits>

#include "binding/environment.hpp"
#include "text/utf8.hpp"

namespace lirra::hub {

namespace {

// An optional "+" followed by decimal digits, no larger than max.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t max) {
  // Only one sign is removed, so "+" and "++3" are both rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before it can happen. With max 255 and value 25, digit 5 passes since
    // (255 - 5) / 10 is 25, but digit 6 gives 24 and is refused. max must be at least 9, or the
    // subtraction could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string endpoint_from(std::optional<std::string_view> value) {
  if (!value) return std::string(kDefaultEndpoint);
  std::string_view endpoint = orrin::utf8::trim_white_space(*value);
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  // Blank text and text made only of slashes end up here.
  if (endpoint.empty()) return std::string(kDefaultEndpoint);
  return std::string(endpoint);
}

std::uint64_t body_timeout_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultBodyTimeoutSeconds;
  const auto seconds =
      parse_count(orrin::utf8::trim_white_space(*value), std::numeric_limits<std::uint64_t>::max());
  // Zero is treated like an unreadable value and gives the default.
  return seconds && *seconds != 0 ? *seconds : kDefaultBodyTimeoutSeconds;
}

std::uint32_t attempts_from(std::optional<std::string_view> value) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::uint64_t> retries;
  if (value) retries = parse_count(orrin::utf8::trim_white_space(*value), kMax);
  const std::uint64_t count = retries.value_or(kDefaultRetries);
  // Adding in 64 bits keeps the largest count, 4294967295, from wrapping to 0 attempts. A value of
  // "0" gives one attempt and an unset one gives four.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count + 1, kMax));
}

Settings read_settings() {
  const auto endpoint = env::text("HF_ENDPOINT");
  const auto timeout = env::text("QUENTA_DOWNLOAD_TIMEOUT");
  const auto retries = env::text("QUENTA_DOWNLOAD_RETRIES");
  return Settings{
      .endpoint = endpoint_from(endpoint),
      .body_timeout_seconds = body_timeout_from(timeout),
      .attempts = attempts_from(retries),
  };
}

std::string download_url(const WeightsDescriptor& weights, std::string_view endpoint) {
  std::string url(endpoint);
  url += '/';
  url += weights.repo;
  url += "/resolve/";
  url += weights.revision;
  url += '/';
  url += weights.file;
  return url;
}

std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view value) {
  if (!std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
    return std::nullopt;
  const auto seconds = parse_count(orrin::utf8::trim_white_space(value),
                                   std::numeric_limits<std::uint64_t>::max());
  if (!seconds) return std::nullopt;
  // Capped while still unsigned, so a huge count never reaches the signed chrono type; "120" gives
  // 60 s.
  const auto capped = std::min<std::uint64_t>(*seconds, kMaxRetryAfter.count());
  return std::chrono::seconds(capped);
}

std::chrono::milliseconds backoff_delay(std::uint32_t retries_made, std::uint32_t clock_nanos) {
  const std::uint64_t base = std::uint64_t{1000} << std::min<std::uint32_t>(retries_made, 6);
  // For the first retry base is 1000, giving 750 plus 0 to 500 ms; from the seventh on it is
  // 64000, giving 48000 to 80000 ms. The + 1 makes the upper end reachable.
  return std::chrono::milliseconds(base * 3 / 4 + clock_nanos % (base / 2 + 1));
}

std::uint32_t wall_clock_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<std::uint32_t>(nanos % 1'000'000'000);
}

}  // namespace lirra::hub
