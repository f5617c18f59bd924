#include "app/self_test/self_test.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/core.h>

#include "app/chunker/merge.hpp"
#include "app/chunker/split.hpp"
#include "app/ipc/codec.hpp"
#include "app/ipc/handshake.hpp"
#include "app/self_test/summary.hpp"
#include "app/worker_client/worker_child.hpp"
#include "app/version.hpp"
#include "app/wav/wav_reader.hpp"
#include "app/worker/chunk_text.hpp"
#include "platform/child_process.hpp"
#include "text/debug_quote.hpp"
#include "text/utf8.hpp"

namespace orrin::self_test {
namespace {

using worker_client::WorkerChild;

constexpr std::string_view kStaleVersion = "0.0.0-not-this-release";
constexpr std::uint64_t kPieceSession = 1;
constexpr std::uint64_t kCancelledSession = 2;
constexpr std::uint64_t kCancelledId = 99;
constexpr std::uint64_t kKeywordSession = 3;
constexpr std::uint64_t kKeywordId = 100;

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms_since(Clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

std::string optional_form(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// The Done reply with the given id, or nothing.
const ipc::Done* done_with_id(const ipc::Reply& reply, std::uint64_t id) {
  const auto* done = std::get_if<ipc::Done>(&reply);
  return done && done->id == id ? done : nullptr;
}

std::expected<void, std::string> check_stale_handshake(const std::string& program) {
  auto stale = WorkerChild::start(program, std::string(kStaleVersion));
  if (!stale) return std::unexpected(std::move(stale.error()));
  auto reply = stale->receive();
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto* notice = std::get_if<ipc::Unavailable>(&*reply);
  if (!notice || notice->reason != ipc::kRestartReason) {
    return std::unexpected("stale handshake: expected the notice, got " + ipc::debug_form(*reply));
  }
  auto status = stale->wait();
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->code != ipc::kStaleExitCode) {
    return std::unexpected("stale handshake: exit code " + optional_form(status->code));
  }
  fmt::print(stderr, "self-test: stale handshake ok (exit {})\n", ipc::kStaleExitCode);
  return {};
}

ipc::Transcribe transcribe(std::uint64_t id, std::vector<float> pcm, std::optional<std::string> language,
                           std::vector<std::string> keywords, std::uint64_t session) {
  return ipc::Transcribe{id, std::move(pcm), std::move(language), std::move(keywords), session};
}

}  // namespace

std::expected<void, std::string> run(const std::string& wav_path, const std::optional<std::string>& expected_word,
                                     const Surroundings& surroundings) {
  auto recording = wav::read_wav_file(wav_path);
  if (!recording) return std::unexpected(std::move(recording.error()));
  const std::vector<float>& samples = *recording;
  Summary summary;
  summary.version = std::string(kProgramVersion);
  summary.target = build_target();
  summary.audio_s = static_cast<float>(samples.size()) / static_cast<float>(wav::kTargetRate);
  fmt::print(stderr, "self-test: {}: {:.2f}s of audio\n", wav_path, summary.audio_s);

  std::string program;
  if (surroundings.worker_program) {
    program = *surroundings.worker_program;
  } else {
    auto own = platform::current_executable_path();
    if (!own) return std::unexpected("current_exe: " + own.error());
    program = std::move(*own);
  }

  if (auto stale = check_stale_handshake(program); !stale) return stale;

  const auto starting = Clock::now();
  auto started = WorkerChild::start(program, std::string(kProgramVersion));
  if (!started) return std::unexpected(std::move(started.error()));
  WorkerChild& worker = *started;
  auto ready = worker.receive();
  if (!ready) return std::unexpected(std::move(ready.error()));
  if (!std::holds_alternative<ipc::Ready>(*ready)) {
    return std::unexpected("expected Ready, got " + ipc::debug_form(*ready));
  }
  summary.ready_ms = whole_ms_since(starting);
  fmt::print(stderr, "self-test: worker ready in {} ms\n", summary.ready_ms);

  // Every piece goes out before any reply is read, as a client streaming a
  // recording would send them.
  const auto spans = chunker::split(samples);
  const auto decoding = Clock::now();
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const auto& span = spans[k];
    std::vector<float> piece(samples.begin() + static_cast<std::ptrdiff_t>(span.start),
                             samples.begin() + static_cast<std::ptrdiff_t>(span.end));
    if (auto sent = worker.send(transcribe(k + 1, std::move(piece), std::nullopt, {}, kPieceSession)); !sent) {
      return sent;
    }
  }
  std::vector<chunker::ChunkResult> results;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    auto reply = worker.receive();
    if (!reply) return std::unexpected(std::move(reply.error()));
    const ipc::Done* done = done_with_id(*reply, k + 1);
    if (!done) return std::unexpected(fmt::format("chunk {}: {}", k + 1, ipc::debug_form(*reply)));
    results.push_back({worker::from_wire(done->text), spans[k]});
    summary.words += done->text.words.size();
  }
  summary.decode_ms = whole_ms_since(decoding);
  summary.transcript = chunker::merge(results);
  if (!results.empty()) summary.language = results.front().text.language;
  summary.chunks = spans.size();

  if (auto sent = worker.send(ipc::Cancel{kCancelledSession}); !sent) return sent;
  if (auto sent = worker.send(transcribe(kCancelledId, samples, std::nullopt, {}, kCancelledSession)); !sent) {
    return sent;
  }
  auto refused = worker.receive();
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused != ipc::Reply{ipc::Failed{kCancelledId, "cancelled"}}) {
    return std::unexpected("cancel: " + ipc::debug_form(*refused));
  }

  // A recording without pieces has nothing to bias; it fails below on its
  // empty transcript.
  if (!spans.empty()) {
    const auto biasing = Clock::now();
    std::vector<float> first(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(spans.front().end));
    if (auto sent = worker.send(transcribe(kKeywordId, std::move(first), "en", {"Velmont", "Orrin"}, kKeywordSession));
        !sent) {
      return sent;
    }
    auto biased = worker.receive();
    if (!biased) return std::unexpected(std::move(biased.error()));
    const ipc::Done* done = done_with_id(*biased, kKeywordId);
    if (!done) return std::unexpected("keywords: " + ipc::debug_form(*biased));
    summary.biased_transcript = done->text.text;
    summary.biased_ms = whole_ms_since(biasing);
  }

  if (auto sent = worker.send(ipc::Shutdown{}); !sent) return sent;
  auto exit = worker.shut_down();
  if (!exit) return std::unexpected(std::move(exit.error()));
  summary.worker_exit = exit_number(*exit);

  summary.rtf = (static_cast<float>(summary.decode_ms) / 1000.0f) / std::max(summary.audio_s, 0.001f);
  summary.matched = transcript_matches(summary.transcript, expected_word);
  const std::string line = summary_line(summary);
  if (surroundings.write_summary) {
    surroundings.write_summary(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  if (utf8::trim_white_space(summary.transcript).empty()) return std::unexpected(std::string("empty transcript"));
  if (!summary.matched) {
    return std::unexpected("transcript does not contain Some(" + debug_quote(*expected_word) + ")");
  }
  if (summary.worker_exit != 0) return std::unexpected("worker exited with " + display_form(*exit));
  return {};
}

}  // namespace orrin::self_test
