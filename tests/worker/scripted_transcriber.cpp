/*
 * Answers transcription requests without a speech engine: the keywords of a request are taken as
 * small commands, run in list order, that shape, delay or fail the answer. The transcript starts
 * from defaults made of the sample count and the requested language, and a later command
 * overwrites what an earlier one set. The loader reads a single command of the same form from the
 * environment, then hands out the transcriber or an error. The transcriber keeps nothing between
 * requests.
 */
#include "tests/worker/scripted_transcriber.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <unistd.h>

namespace orrin::test {
namespace {

std::optional<std::string_view> value_after(std::string_view keyword, std::string_view prefix) {
  if (!keyword.starts_with(prefix)) return std::nullopt;
  return keyword.substr(prefix.size());
}

// Prints through every road a library might take to standard output.
void print_everywhere(std::string_view text) {
  // Each road is flushed before the next one is used, so the three copies leave in order and none
  // waits in a buffer.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::cout << text << std::flush;
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

class ScriptedTranscriber final : public worker::Transcriber {
 public:
  std::expected<lirra::Transcript, std::string> transcribe(
      std::span<const float> pcm, const lirra::TranscribeOptions& options) override {
    if (!options.word_timestamps) return std::unexpected(std::string("word timestamps are off"));
    lirra::Transcript transcript;
    transcript.text = fmt::format("  heard {} samples  ", pcm.size());
    if (options.language) transcript.language = std::string(lirra::code(*options.language));
    transcript.words = {lirra::Word{"heard", 0.0f, 0.5f, 0.75f}};
    // A "fail:" returns at once: commands before it have taken effect, those after it never run.
    for (const std::string& keyword : options.keywords) {
      if (auto path = value_after(keyword, "touch:")) {
        std::ofstream(std::string(*path)).put('\n');
      } else if (auto ms = value_after(keyword, "sleep:")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(std::string(*ms).c_str())));
      } else if (auto text = value_after(keyword, "fail:")) {
        return std::unexpected(std::string(*text));
      } else if (auto text = value_after(keyword, "print:")) {
        print_everywhere(*text);
      } else if (auto text = value_after(keyword, "text:")) {
        transcript.text = std::string(*text);
      } else if (auto code = value_after(keyword, "lang:")) {
        transcript.language = std::string(*code);
      } else if (auto list = value_after(keyword, "probs:")) {
        transcript.words.clear();
        std::string_view rest = *list;
        while (!rest.empty()) {
          // Without a comma find gives npos, which min turns into the length of the rest. For
          // "0.5,nan" the first cut is at 3; then "nan" is taken whole and the loop ends.
          const std::size_t comma = std::min(rest.find(','), rest.size());
          const float p = std::strtof(std::string(rest.substr(0, comma)).c_str(), nullptr);
          // The size is read before the push, so words lie end to end: w0 from 0.0 to 0.5, w1 from
          // 0.5 to 1.0.
          const float start = 0.5f * static_cast<float>(transcript.words.size());
          transcript.words.push_back(
              lirra::Word{fmt::format("w{}", transcript.words.size()), start, start + 0.5f, p});
          rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
      }
    }
    return transcript;
  }
};

}  // namespace

std::expected<std::unique_ptr<worker::Transcriber>, std::string> load_scripted_transcriber() {
  const char* script = std::getenv("ORRIN_TEST_LOAD");
  const std::string_view step = script ? script : "";
  if (auto text = value_after(step, "fail:")) return std::unexpected(std::string(*text));
  if (auto text = value_after(step, "print:")) print_everywhere(*text);
  return std::make_unique<ScriptedTranscriber>();
}

}  // namespace orrin::test
