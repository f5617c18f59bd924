// orrin-transcribe: recordings of any length to text, JSON or subtitles,
// through an orrin-lirra worker started as a child.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "app/transcribe/exit_codes.hpp"
#include "app/transcribe/options.hpp"
#include "app/transcribe/output_file.hpp"
#include "app/transcribe/worker_program.hpp"
#include "app/transcribe/worker_session.hpp"
#include "app/wav/read_file.hpp"
#include "platform/interrupt_watch.hpp"

namespace orrin::transcribe {
namespace {

int fail(const Failure& failure) {
  fmt::print(stderr, "orrin-transcribe: {}\n", failure.message);
  return failure.exit_code;
}

std::expected<std::vector<std::string>, Failure> all_keywords(const Options& options) {
  std::vector<std::string> keywords = options.keywords;
  if (options.keywords_file) {
    auto bytes = wav::read_whole_file(*options.keywords_file);
    if (!bytes) return std::unexpected(Failure{kExitInput, fmt::format("{}: {}", *options.keywords_file, bytes.error())});
    auto more = keywords_from_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    keywords.insert(keywords.end(), more.begin(), more.end());
  }
  return keywords;
}

worker_client::WorkerChild::Environment worker_environment(const Options& options) {
  worker_client::WorkerChild::Environment environment;
  if (options.threads) environment.emplace_back("QUENTA_THREADS", std::to_string(*options.threads));
  // The worker's line per piece would break the progress bar; its warnings
  // and errors still show. A filter the user chose is left alone.
  if (std::getenv("SPDLOG_LEVEL") == nullptr) environment.emplace_back("SPDLOG_LEVEL", options.quiet ? "error" : "warn");
  return environment;
}

std::string render(const Options& options, std::span<const FileTranscript> transcripts) {
  switch (options.format) {
    case Format::Text: return render_text(transcripts);
    case Format::Json: return render_json(transcripts, options.words);
    case Format::Srt: return render_srt(build_cues(transcripts.front().words));
    case Format::Vtt: return render_vtt(build_cues(transcripts.front().words));
  }
  return {};
}

int run(const Options& options) {
  auto keywords = all_keywords(options);
  if (!keywords) return fail(keywords.error());
  // Every input is opened and its header read before the model is loaded, so
  // that a wrong path fails at once.
  std::vector<wav::WavStream> streams;
  for (const std::string& input : options.inputs) {
    auto stream = wav::WavStream::open(input);
    if (!stream) return fail({kExitInput, stream.error()});
    streams.push_back(std::move(*stream));
  }
  auto program = worker_program(options.worker);
  if (!program) return fail({kExitUnavailable, program.error()});

  WorkerSession session;
  const platform::InterruptWatch watch([&session](int signal) {
    fmt::print(stderr, "\norrin-transcribe: stopping once the worker has finished the piece in hand "
                       "(again to quit at once)\n");
    session.interrupt(signal);
  });
  if (auto started = session.start(*program, worker_environment(options)); !started) return fail(started.error());

  Progress progress(Progress::style_for(stderr, options.quiet), stderr);
  const RequestSettings settings{options.language, *keywords};
  std::vector<FileTranscript> transcripts;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto transcript = session.transcribe(streams[i], options.inputs[i], settings, progress);
    if (!transcript) {
      progress.end();
      return fail(transcript.error());
    }
    transcripts.push_back(std::move(*transcript));
  }
  if (auto finished = session.finish(); !finished) {
    fmt::print(stderr, "orrin-transcribe: warning: {}\n", finished.error().message);
  }
  if (auto interruption = session.interrupted()) return fail(*interruption);

  const std::string content = render(options, transcripts);
  if (options.output) {
    if (auto written = replace_file(*options.output, content); !written) return fail({kExitFailed, written.error()});
  } else if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() || std::fflush(stdout) != 0) {
    return fail({kExitFailed, "cannot write standard output"});
  }
  return kExitOk;
}

}  // namespace
}  // namespace orrin::transcribe

int main(int argc, char** argv) {
  using namespace orrin::transcribe;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    fmt::print(stderr, "orrin-transcribe: {}\nTry orrin-transcribe --help.\n", options.error());
    return kExitUsage;
  }
  if (options->help) {
    fmt::print(stdout, "{}", usage_text());
    return kExitOk;
  }
  return run(*options);
}
