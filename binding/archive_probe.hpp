#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "binding/error.hpp"
#include "binding/model_kind.hpp"

namespace lirra {

// FNV-1a over little-endian 64-bit words (then the 0 to 7 trailing bytes),
// seeded with the length: tells two archives apart in one pass, no copy.
std::uint64_t archive_fingerprint(std::span<const std::uint8_t> archive);

// Which model the archive holds, judged by the speech marker alone: a 13-float
// tensor whose tenth value is the 16000 Hz sample rate. UnsupportedWeights
// (0x05E12A84) when the header, the directory or the marker's data do not fit.
std::expected<ModelKind, Error> archive_kind(std::span<const std::uint8_t> archive);

}  // namespace lirra
