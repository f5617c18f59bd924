/*
 * Runs one request through the worker's transcription and pairs the text with an outcome tag; the
 * tag can then be printed or asked whether a second decode took place. Each successful call here
 * carries Off, and the settings argument is not read.
 */
#include "app/guard/guard.hpp"

#include "app/worker/transcribe_request.hpp"

namespace orrin::guard {
namespace {

// Merges the lambdas' call operators into one overload set for std::visit. An alternative added to
// GuardOutcome without a lambda of its own stops debug_form from compiling.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string debug_form(const GuardOutcome& outcome) {
  return std::visit(Overloaded{
                        [](Off) { return std::string("Off"); },
                        [](Clear) { return std::string("Clear"); },
                        [](Kept) { return std::string("Kept"); },
                        [](Spliced s) { return "Spliced(" + std::to_string(s.count) + ")"; },
                        [](RecheckFailed) { return std::string("RecheckFailed"); },
                    },
                    outcome);
}

bool rechecked(const GuardOutcome& outcome) {
  return std::holds_alternative<Kept>(outcome) || std::holds_alternative<Spliced>(outcome) ||
         std::holds_alternative<RecheckFailed>(outcome);
}

// The guard's checks are not built yet: it stays off, and every request is
// answered with its first decode.
GuardSettings read_guard_settings() { return GuardSettings{.enabled = false}; }

std::expected<GuardedChunk, std::string> transcribe_with_guard(
    worker::Transcriber& transcriber, const GuardSettings&, std::span<const float> pcm,
    const std::optional<std::string>& language, const std::vector<std::string>& keywords) {
  auto first = worker::transcribe_request(transcriber, pcm, language, keywords);
  // A failed decode hands its error text on unchanged, so no outcome exists for it.
  if (!first) return std::unexpected(std::move(first.error()));
  return GuardedChunk{std::move(*first), Off{}};
}

}  // namespace orrin::guard
