/*
 * Checks how a list of arguments is turned into one of four modes held in a variant. Each test
 * passes string views to parse and asks which alternative came back, then reads the fields of the
 * self-test mode. Paths such as a.wav are only compared as text here.
 */
#include <gtest/gtest.h>

#include "app/cli/command_line.hpp"

namespace orrin::cli {
namespace {

// Adds the program name at position 0, so the cases list only what a user types after it.
Mode parse_list(std::vector<std::string_view> args) {
  args.insert(args.begin(), "orrin-lirra");
  return parse(args);
}

TEST(CommandLine, ModesByFirstArgument) {
  EXPECT_TRUE(std::holds_alternative<RunWorker>(parse_list({})));
  EXPECT_TRUE(std::holds_alternative<RunWorker>(parse_list({"--lirra-worker"})));
  // The first argument decides alone; a later --version does not change the mode.
  EXPECT_TRUE(std::holds_alternative<RunWorker>(parse_list({"--lirra-worker", "--version", "x"})));
  EXPECT_TRUE(std::holds_alternative<PrintVersion>(parse_list({"--version"})));
  EXPECT_TRUE(std::holds_alternative<PrintVersion>(parse_list({"--version", "--self-test", "a.wav"})));
  EXPECT_TRUE(std::holds_alternative<RunSelfTest>(parse_list({"--self-test", "a.wav"})));
  // The failure message reads args[0], so each list here needs at least one element.
  for (std::vector<std::string_view> args : std::vector<std::vector<std::string_view>>{
           {"--self-test"}, {""}, {"-v"}, {"--Version"}, {"--version=1"}, {"--LIRRA-WORKER"},
           {"--lirra-worker=1"}, {"--self-test=a.wav"}, {"-h"}, {"a.wav", "--self-test"}}) {
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse_list(args))) << args[0];
  }
}

TEST(CommandLine, ExpectedWordIsTheFirstExpectAnywhere) {
  const struct {
    std::vector<std::string_view> args;
    std::string wav;
    std::optional<std::string> word;
  } cases[] = {
      {{"--self-test", "a.wav"}, "a.wav", std::nullopt},
      {{"--self-test", "a.wav", "--expect", "fox"}, "a.wav", "fox"},
      {{"--self-test", "a.wav", "--expect"}, "a.wav", std::nullopt},
      {{"--self-test", "--expect", "fox"}, "--expect", "fox"},
      {{"--self-test", "a.wav", "x", "y", "--expect", "dog", "--expect", "cat"}, "a.wav", "dog"},
      {{"--self-test", "a.wav", "--expect", ""}, "a.wav", ""},
      {{"--self-test", "a.wav", "--expect", "--expect"}, "a.wav", "--expect"},
  };
  for (const auto& c : cases) {
    const Mode mode = parse_list(c.args);
    ASSERT_TRUE(std::holds_alternative<RunSelfTest>(mode));
    EXPECT_EQ(std::get<RunSelfTest>(mode).wav_path, c.wav);
    // The comparison tells a missing word from an empty one: a trailing --expect gives nullopt,
    // while --expect "" gives an empty string.
    EXPECT_EQ(std::get<RunSelfTest>(mode).expected_word, c.word);
  }
  // Position 0 takes part in the scan too.
  const std::vector<std::string_view> from_zero = {"--expect", "--self-test", "a.wav"};
  // Calls parse directly, because parse_list would push --expect out of position 0.
  EXPECT_EQ(std::get<RunSelfTest>(parse(from_zero)).expected_word, "--self-test");
}

}  // namespace
}  // namespace orrin::cli
