#include "app/transcribe/options.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "binding/transcript.hpp"
#include "text/utf8.hpp"

namespace orrin::transcribe {
namespace {

struct Taken {
  std::string_view name;   // the option as written, before any '='
  std::optional<std::string_view> inline_value;
};

Taken split_option(std::string_view arg) {
  if (arg.starts_with("--")) {
    if (const auto eq = arg.find('='); eq != std::string_view::npos) return {arg.substr(0, eq), arg.substr(eq + 1)};
  }
  return {arg, std::nullopt};
}

std::expected<unsigned, std::string> parse_threads(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    return std::unexpected(fmt::format("--threads wants a whole number from 1, got \"{}\"", text));
  }
  return value;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  bool only_inputs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (only_inputs || arg == "-" || !arg.starts_with("-")) {
      options.inputs.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_inputs = true;
      continue;
    }
    const auto [name, inline_value] = split_option(arg);
    auto value = [&, name = name, inline_value = inline_value]() -> std::expected<std::string, std::string> {
      if (inline_value) return std::string(*inline_value);
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} wants a value", name));
      return std::string(args[++i]);
    };
    const auto flag = [&, name = name, inline_value = inline_value]() -> std::expected<void, std::string> {
      if (inline_value) return std::unexpected(fmt::format("{} takes no value", name));
      return {};
    };

    if (name == "-h" || name == "--help") {
      if (auto ok = flag(); !ok) return std::unexpected(ok.error());
      options.help = true;
    } else if (name == "-q" || name == "--quiet") {
      if (auto ok = flag(); !ok) return std::unexpected(ok.error());
      options.quiet = true;
    } else if (name == "--no-words") {
      if (auto ok = flag(); !ok) return std::unexpected(ok.error());
      options.words = false;
    } else if (name == "-f" || name == "--format") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      const auto format = find_format(*text);
      if (!format) return std::unexpected(fmt::format("unknown format \"{}\" (text, json, srt or vtt)", *text));
      options.format = *format;
    } else if (name == "-o" || name == "--output") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return std::unexpected(std::string("--output wants a file name"));
      options.output = *text == "-" ? std::nullopt : std::optional(*text);
    } else if (name == "-l" || name == "--language") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      const auto language = lirra::find_language(*text);
      if (!language) return std::unexpected(fmt::format("unknown language \"{}\" (en, de, fr, es, it, nl or pl)", *text));
      options.language = std::string(lirra::code(*language));
    } else if (name == "-k" || name == "--keyword") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      if (utf8::trim_white_space(*text).empty()) return std::unexpected(std::string("--keyword wants a word"));
      options.keywords.emplace_back(utf8::trim_white_space(*text));
    } else if (name == "--keywords-file") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      options.keywords_file = *text;
    } else if (name == "-t" || name == "--threads") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto threads = parse_threads(*text);
      if (!threads) return std::unexpected(threads.error());
      options.threads = *threads;
    } else if (name == "--worker") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      options.worker = *text;
    } else {
      return std::unexpected(fmt::format("unknown option {}", name));
    }
  }
  if (options.help) return options;
  if (options.inputs.empty()) return std::unexpected(std::string("no input (a WAV file, or - for standard input)"));
  if (std::ranges::count(options.inputs, std::string("-")) > 1) {
    return std::unexpected(std::string("standard input (-) can be read once"));
  }
  const bool subtitles = options.format == Format::Srt || options.format == Format::Vtt;
  if (subtitles && options.inputs.size() > 1) {
    return std::unexpected(std::string("subtitles are made for one input at a time"));
  }
  if (subtitles && !options.words) return std::unexpected(std::string("subtitles need the words: drop --no-words"));
  return options;
}

std::vector<std::string> keywords_from_text(std::string_view text) {
  std::vector<std::string> keywords;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = utf8::trim_white_space(text.substr(0, end));
    if (!line.empty() && !line.starts_with('#')) keywords.emplace_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return keywords;
}

std::string usage_text() {
  return R"(Usage: orrin-transcribe [options] <input.wav | -> ...

Transcribes recordings of any length with the orrin-lirra worker. Inputs are
WAV files of 16-bit PCM at any sample rate, mono or stereo; "-" reads one from
standard input. Recordings longer than 28 s are cut in quiet places and sent
piece by piece as they are read.

Options:
  -f, --format FORMAT    text (default), json, srt or vtt
  -o, --output FILE      write FILE (complete or not at all) instead of standard output
  -l, --language CODE    en, de, fr, es, it, nl or pl; default: detected
  -k, --keyword WORD     a word or phrase to favour; may be repeated
      --keywords-file F  keywords from F, one per line (# begins a comment line)
  -t, --threads N        threads of the engine (passed to the worker as QUENTA_THREADS)
      --no-words         JSON without the word list
  -q, --quiet            no progress on standard error
      --worker PATH      the orrin-lirra executable; default: ORRIN_TRANSCRIBE_WORKER,
                         else orrin-lirra beside this program
  -h, --help             this text

Output: text, one line per input; json, one object per input and line, with
every word's start, end (seconds) and probability; srt and vtt, subtitles of at
most 7 s and two lines of 42 characters (one input).

Exit codes: 0 done; 1 a piece failed, the worker stopped or the output could
not be written; 2 arguments not recognised; 3 an input cannot be read or is not
16-bit PCM WAV; 4 the worker cannot start or is unavailable; 130 interrupted
(Ctrl-C; 143 for SIGTERM).
)";
}

}  // namespace orrin::transcribe
