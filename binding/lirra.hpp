#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "binding/engine_table.hpp"
#include "binding/error.hpp"
#include "binding/transcript.hpp"
#include "binding/weights.hpp"

namespace lirra {

inline constexpr std::size_t kMaxSamples = 480000;  // 30 s at 16 kHz
inline constexpr std::size_t kResponseBufferSize = 262144;

// The Lirra speech model inside the engine. At most one instance exists per
// process (the engine holds one model per kind); dropping it frees the slot
// but the engine keeps the weights, so a later instance must use the same
// archive.
class Lirra {
 public:
  // Loads the archive into the engine (unless these very bytes are loaded
  // already). The weights are released when the call returns.
  static std::expected<Lirra, Error> create(Weights weights, TranscribeOptions defaults = {});

  // Transcribes up to 480000 finite samples of mono 16 kHz audio.
  std::expected<Transcript, Error> transcribe(std::span<const float> samples,
                                              const TranscribeOptions& options);

  const TranscribeOptions& defaults() const { return defaults_; }

 private:
  Lirra(SlotLease slot, TranscribeOptions defaults)
      : slot_(std::move(slot)), defaults_(std::move(defaults)) {}

  SlotLease slot_;
  TranscribeOptions defaults_;  // checked to convert at construction
  std::vector<std::uint8_t> response_;  // the engine's output buffer, reused
};

}  // namespace lirra
