#include "app/guard/guard.hpp"

#include "app/guard/forced_words.hpp"
#include "app/guard/splice.hpp"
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

std::expected<GuardedChunk, std::string> transcribe_with_guard(
    worker::Transcriber& transcriber, const GuardSettings& settings, std::span<const float> pcm,
    const std::optional<std::string>& language, const std::vector<std::string>& keywords) {
  auto first = worker::transcribe_request(transcriber, pcm, language, keywords);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!settings.enabled) return GuardedChunk{std::move(*first), Off{}};

  const auto keys = guard_keys(keywords);
  if (keys.empty()) return GuardedChunk{std::move(*first), Clear{}};
  const auto forced = forced_words(*first, keys, settings.threshold);
  if (forced.empty()) return GuardedChunk{std::move(*first), Clear{}};

  const std::optional<std::string>& pinned = language ? language : first->language;
  auto second = worker::transcribe_request(transcriber, pcm, pinned, {});
  if (!second) return GuardedChunk{std::move(*first), RecheckFailed{}};

  auto spliced = splice(*first, *second, forced);
  if (!spliced) return GuardedChunk{std::move(*first), Kept{}};
  return GuardedChunk{std::move(spliced->chunk), Spliced{spliced->stretches}};
}

}  // namespace orrin::guard
