/*
 * Feeds each pure helper behind a download a table of inputs and compares exact results, with no
 * server and no sleeping. Settings reach the helpers as optional text, where nullopt means unset,
 * so no test here touches the environment. Backoff likewise takes its clock reading as an
 * argument, which makes its jitter repeatable. Only the partial file name depends on the running
 * process, so it is matched by pattern.
 */
#include "binding/hub_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "binding/cache_write.hpp"
#include "binding/lirra_pin.hpp"
#include "platform/process.hpp"

namespace lirra::hub {
namespace {

using std::chrono::milliseconds;
using Value = std::optional<std::string_view>;

// Blanks are trimmed before trailing slashes, so " // " shrinks to nothing and falls back to the
// default host.
TEST(HubSettings, Endpoint) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {std::nullopt, "https://huggingface.co"},
      {"  https://hub.example//  ", "https://hub.example"},
      {"https://hub.example/mirror/", "https://hub.example/mirror"},
      {" // ", "https://huggingface.co"},
      {"", "https://huggingface.co"},
  };
  for (const auto& [value, endpoint] : cases) EXPECT_EQ(endpoint_from(value), endpoint);
  EXPECT_EQ(download_url(kLirraWeights, endpoint_from("  https://hub.example//  ")),
            "https://hub.example/Quenta-Labs/lirra/resolve/" + std::string(kLirraWeights.revision) +
                "/lirra.qent");
}

// Zero is refused like bad text and gives 900. The largest 64-bit value is kept, and one more
// overflows to the default.
TEST(HubSettings, BodyTimeout) {
  const std::vector<std::pair<Value, std::uint64_t>> cases = {
      {std::nullopt, 900}, {"0", 900},  {"+60", 60},   {" 60 ", 60},  {"-1", 900},
      {"", 900},           {"1s", 900}, {"+", 900},    {"++1", 900},  {"1 0", 900},
      {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 900},
  };
  for (const auto& [value, seconds] : cases)
    EXPECT_EQ(body_timeout_from(value), seconds) << value.value_or("(unset)");
}

// The setting counts retries, so attempts are one more: "+2" gives 3. 4294967295 stays at the
// maximum instead of wrapping to 0.
TEST(HubSettings, Attempts) {
  const std::vector<std::pair<Value, std::uint32_t>> cases = {
      {std::nullopt, 4},  {"0", 1},     {"+2", 3},           {"-1", 4},
      {"two", 4},         {" 5\t", 6},  {"4294967294", 4294967295u},
      {"4294967295", 4294967295u},      {"4294967296", 4},
  };
  for (const auto& [value, attempts] : cases)
    EXPECT_EQ(attempts_from(value), attempts) << value.value_or("(unset)");
}

// Large numbers are cut to 60000 ms, but one too big for 64 bits gives nothing.
TEST(RetryAfter, SecondsUpToAMinuteElseNothing) {
  const std::vector<std::pair<std::string_view, std::optional<milliseconds>>> cases = {
      {"0", milliseconds(0)},
      {"120", milliseconds(60000)},
      {"60", milliseconds(60000)},
      {" 5 ", milliseconds(5000)},
      {"\t+3", milliseconds(3000)},
      {"99999999999999999999", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x7f", std::nullopt},
      {"\xc2\xa0" "5", std::nullopt},
  };
  for (const auto& [value, delay] : cases) EXPECT_EQ(retry_after_delay(value), delay) << value;
}

// The delay is 750 * 2^n plus nanos % (500 * 2^n + 1), with n capped at 6. For one retry and 1000
// nanos that is 1500 + 1000 % 1001 = 2500.
TEST(Backoff, JitteredDoubling) {
  struct Case {
    std::uint32_t retries;
    std::uint32_t nanos;
    long ms;
  };
  const std::vector<Case> cases = {
      {0, 0, 750},        {0, 500, 1250},      {0, 501, 750},         {1, 1000, 2500},
      {1, 999999999, 1500 + 999999999 % 1001}, {6, 32000, 80000},     {6, 0, 48000},
      {7, 32000, 80000},  {4294967295u, 1, 48001},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoff_delay(c.retries, c.nanos).count(), c.ms) << c.retries << " " << c.nanos;
}

// A path without a file name uses "archive", and an invalid UTF-8 byte becomes the replacement
// character.
TEST(PartialFile, NamedAfterArchiveProcessAndClock) {
  const std::string pid = std::to_string(orrin::platform::process_id());
  EXPECT_TRUE(std::regex_match(partial_file_name("/c/quenta-rs/lirra/abc/lirra.qent"),
                               std::regex("lirra\\.qent\\." + pid + "\\.[0-9]{19,}\\.partial")));
  EXPECT_TRUE(std::regex_match(partial_file_name("/c/folder/"),
                               std::regex("archive\\." + pid + "\\.[0-9]+\\.partial")));
  EXPECT_TRUE(partial_file_name("/c/a\xff.qent").starts_with("a\xef\xbf\xbd.qent."));
}

}  // namespace
}  // namespace lirra::hub
