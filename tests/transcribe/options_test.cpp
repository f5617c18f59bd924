// The command line: what it accepts and what it refuses, with the reason.
#include <gtest/gtest.h>

#include "app/transcribe/options.hpp"

namespace orrin::transcribe {
namespace {

std::expected<Options, std::string> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(TranscribeOptions, Accepted) {
  auto options = parse({"-f", "srt", "--language=DE", "-k", " Velmont ", "--keyword", "Orrin", "--threads", "2",
                        "-o", "out.srt", "--keywords-file", "k.txt", "--worker", "/opt/w", "-q", "in.wav"});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->format, Format::Srt);
  EXPECT_EQ(options->language, "de");
  EXPECT_EQ(options->keywords, (std::vector<std::string>{"Velmont", "Orrin"}));
  EXPECT_EQ(options->threads, 2u);
  EXPECT_EQ(options->output, "out.srt");
  EXPECT_EQ(options->keywords_file, "k.txt");
  EXPECT_EQ(options->worker, "/opt/w");
  EXPECT_TRUE(options->quiet);
  EXPECT_EQ(options->inputs, std::vector<std::string>{"in.wav"});

  options = parse({"a.wav", "-", "--no-words", "--format", "json", "--", "-b.wav", "-o", "c.wav"});
  ASSERT_TRUE(options.has_value()) << options.error();
  // After "--" everything is an input.
  EXPECT_EQ(options->inputs, (std::vector<std::string>{"a.wav", "-", "-b.wav", "-o", "c.wav"}));
  EXPECT_FALSE(options->words);
  EXPECT_FALSE(options->output);

  options = parse({"--help"});
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->help);
}

TEST(TranscribeOptions, Refused) {
  struct Case {
    std::vector<std::string_view> args;
    std::string reason;
  };
  const Case cases[] = {
      {{}, "no input (a WAV file, or - for standard input)"},
      {{"-f", "mp3", "a.wav"}, "unknown format \"mp3\" (text, json, srt or vtt)"},
      {{"--language", "ja", "a.wav"}, "unknown language \"ja\" (en, de, fr, es, it, nl or pl)"},
      {{"--threads", "0", "a.wav"}, "--threads wants a whole number from 1, got \"0\""},
      {{"--threads=2x", "a.wav"}, "--threads wants a whole number from 1, got \"2x\""},
      {{"a.wav", "--keyword"}, "--keyword wants a value"},
      {{"--keyword", " ", "a.wav"}, "--keyword wants a word"},
      {{"--quiet=yes", "a.wav"}, "--quiet takes no value"},
      {{"--colour", "a.wav"}, "unknown option --colour"},
      {{"-", "-"}, "standard input (-) can be read once"},
      {{"-f", "vtt", "a.wav", "b.wav"}, "subtitles are made for one input at a time"},
      {{"-f", "srt", "--no-words", "a.wav"}, "subtitles need the words: drop --no-words"},
  };
  for (const Case& c : cases) {
    const auto options = parse(c.args);
    ASSERT_FALSE(options.has_value()) << c.reason;
    EXPECT_EQ(options.error(), c.reason);
  }
}

TEST(TranscribeOptions, KeywordsFileLines) {
  EXPECT_EQ(keywords_from_text("Velmont\n\n  # a comment\r\n  Orrin Lirra \r\nlast"),
            (std::vector<std::string>{"Velmont", "Orrin Lirra", "last"}));
}

}  // namespace
}  // namespace orrin::transcribe
