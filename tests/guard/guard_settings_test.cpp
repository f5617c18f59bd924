#include <gtest/gtest.h>

#include "app/guard/guard_settings.hpp"

namespace orrin::guard {
namespace {

struct SettingCase {
  std::optional<std::string> value;
  GuardSettings settings;
  bool warns;
};

TEST(GuardSettings, FromTheVariable) {
  const GuardSettings on{true, 0.6f};
  const GuardSettings off{false, 0.6f};
  const std::vector<SettingCase> cases = {
      {std::nullopt, on, false},
      {"", on, false},
      {" \t\u00a0 ", on, false},
      {"\xff", on, false},  // not Unicode: as if unset
      {"  OFF  ", off, false},
      {"No", off, false},
      {"false", off, false},
      {"0", off, false},
      {"1", on, false},  // "1" means on, not a threshold of 1
      {"TRUE", on, false},
      {"yes", on, false},
      {"0.35", {true, 0.35f}, false},
      {"1.0", {true, 1.0f}, false},
      {"0.0", {true, 0.0f}, false},
      {"3.5E-1", {true, 0.35f}, false},
      {"+0.5", {true, 0.5f}, false},
      {".25", {true, 0.25f}, false},
      {"1e-50", {true, 0.0f}, false},  // rounds to zero in single precision
      {"1.5", on, true},
      {"1e40", on, true},
      {"-0.1", on, true},
      {"nan", on, true},
      {"inf", on, true},
      {"always", on, true},
      {"0.5 0.6", on, true},
      {"0x0.8p0", on, true},
      {"+-0.5", on, true},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto parsed = parse_guard_setting(c.value);
    EXPECT_EQ(parsed.settings, c.settings);
    EXPECT_EQ(parsed.warning.has_value(), c.warns);
  }
}

TEST(GuardSettings, WarningNamesTheTrimmedValueQuoted) {
  EXPECT_EQ(parse_guard_setting("  1.5 ").warning,
            "ORRIN_LIRRA_GUARD=\"1.5\" is not off, on or a probability; ignored");
  EXPECT_EQ(parse_guard_setting("say \"hi\"").warning,
            "ORRIN_LIRRA_GUARD=\"say \\\"hi\\\"\" is not off, on or a probability; ignored");
}

TEST(GuardSettings, StartUpLineShowsTheShortestThreshold) {
  const std::pair<GuardSettings, std::string> cases[] = {
      {{true, 0.6f}, "lirra worker: keyword guard on (p < 0.6)"},
      {{true, 0.35f}, "lirra worker: keyword guard on (p < 0.35)"},
      {{true, 1.0f}, "lirra worker: keyword guard on (p < 1)"},
      {{true, 0.0f}, "lirra worker: keyword guard on (p < 0)"},
      {{true, 1e-7f}, "lirra worker: keyword guard on (p < 0.0000001)"},
      {{false, 0.6f}, "lirra worker: keyword guard off"},
  };
  for (const auto& [settings, line] : cases) EXPECT_EQ(start_up_line(settings), line);
}

}  // namespace
}  // namespace orrin::guard
