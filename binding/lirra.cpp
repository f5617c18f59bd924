/*
 * Claims the engine's Lirra slot, loads the weights and runs clips through the engine. A
 * transcription checks options and samples first, lets the engine write into response_, then
 * decodes and parses that text. Each call overwrites response_, so calls on one instance must not
 * overlap.
 */
#include "binding/lirra.hpp"

#include <algorithm>
#include <cmath>

#include "binding/engine_options.hpp"
#include "binding/envelope.hpp"
#include "text/utf8.hpp"

namespace lirra {

std::expected<Lirra, Error> Lirra::create(Weights weights, TranscribeOptions defaults) {
  // Converted only to reject bad defaults before the slot is taken; the result is dropped.
  if (auto converted = to_engine_options(defaults); !converted)
    return std::unexpected(converted.error());
  EngineTable& table = EngineTable::process();
  auto slot = SlotLease::take(table, ModelKind::Lirra);
  if (!slot) return std::unexpected(slot.error());
  // On failure the lease goes out of scope and frees the slot again.
  if (auto loaded = table.load(ModelKind::Lirra, weights.bytes()); !loaded)
    return std::unexpected(loaded.error());
  return Lirra(std::move(*slot), std::move(defaults));
}

std::expected<Transcript, Error> Lirra::transcribe(std::span<const float> samples,
                                                   const TranscribeOptions& options) {
  const auto engine_options = to_engine_options(options);
  if (!engine_options) return std::unexpected(engine_options.error());
  if (samples.size() > kMaxSamples)
    return std::unexpected(Error(errors::ClipTooLong{samples.size()}));
  if (const auto bad = std::ranges::find_if(samples, [](float s) { return !std::isfinite(s); });
      bad != samples.end())
    return std::unexpected(
        Error(errors::NonFiniteSample{static_cast<std::size_t>(bad - samples.begin())}));

  response_.resize(kResponseBufferSize);
  // A reused buffer still holds the previous answer, so this makes it read as empty if the engine
  // writes nothing.
  response_[0] = 0;
  if (auto called = EngineTable::process().transcribe(samples, *engine_options, response_);
      !called)
    return std::unexpected(Error(errors::TranscribeFailed{std::move(called.error())}));

  const auto length =
      static_cast<std::size_t>(std::ranges::find(response_, std::uint8_t{0}) - response_.begin());
  // A completely filled buffer cannot be told from a cut-off answer, so 262142 bytes is the
  // longest accepted. Without any zero byte, length equals the buffer size and is refused too.
  if (length >= kResponseBufferSize - 1)
    return std::unexpected(Error(errors::ResponseTruncated{kResponseBufferSize}));

  const std::string text = orrin::utf8::decode_lossy(
      std::string_view(reinterpret_cast<const char*>(response_.data()), length));
  auto transcript = read_envelope(text);
  if (!transcript)
    return std::unexpected(
        Error(errors::EnvelopeParse{std::move(transcript.error()), response_excerpt(text)}));
  return std::move(*transcript);
}

}  // namespace lirra
