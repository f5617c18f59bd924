#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/transcribe/formats.hpp"

namespace orrin::transcribe {

struct Options {
  std::vector<std::string> inputs;  // paths; "-" is standard input
  Format format = Format::Text;
  std::optional<std::string> output;  // nullopt: standard output
  std::optional<std::string> language;
  std::vector<std::string> keywords;
  std::optional<std::string> keywords_file;
  std::optional<unsigned> threads;
  std::optional<std::string> worker;
  bool words = true;
  bool quiet = false;
  bool help = false;
};

// The options, or the reason they are refused.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// The --help text.
std::string usage_text();

// One keyword per line of the file's text; blank lines and lines that begin
// with '#' are skipped, white space at both ends is dropped.
std::vector<std::string> keywords_from_text(std::string_view text);

}  // namespace orrin::transcribe
