/*
 * Defines the plain data exchanged between parent and worker, grouped into one variant per
 * direction. The codec writes an alternative's position and then its fields, so the order of
 * alternatives is part of the protocol.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orrin::ipc {

// ---- requests (parent to worker), variant index = position in Request ----

struct Transcribe {
  std::uint64_t id = 0;
  std::vector<float> pcm;
  // Absent and empty stay distinct on the wire: tag 0 alone, or tag 1 with a zero length.
  std::optional<std::string> language;
  std::vector<std::string> keywords;
  std::uint64_t session = 0;
  // Floats compare by value, so a message with a NaN sample is unequal even to its own copy.
  bool operator==(const Transcribe&) const = default;
};
// Has no fields, so its payload is just the 4-byte index.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct Cancel {
  std::uint64_t session = 0;
  bool operator==(const Cancel&) const = default;
};
using Request = std::variant<Transcribe, Shutdown, Cancel>;

// ---- replies (worker to parent), variant index = position in Reply ----

struct WordWire {
  std::string text;
  float start = 0;
  float end = 0;
  bool operator==(const WordWire&) const = default;
};

struct Confidence {
  double log_sum = 0;
  std::uint32_t words = 0;
  bool operator==(const Confidence&) const = default;
};

struct ChunkWire {
  std::string text;
  std::optional<std::string> language;
  std::vector<WordWire> words;
  std::optional<Confidence> confidence;
  // Encoded with a count of its own; the codec does not require it to match the number of words.
  std::vector<std::optional<float>> probabilities;
  bool operator==(const ChunkWire&) const = default;
};

struct Done {
  std::uint64_t id = 0;
  ChunkWire text;
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::uint64_t id = 0;
  std::string reason;
  bool operator==(const Failed&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Unavailable {
  std::string reason;
  bool operator==(const Unavailable&) const = default;
};
using Reply = std::variant<Done, Failed, Ready, Unavailable>;

// Largest payload a reader accepts (256 MiB); exactly this much is accepted.
inline constexpr std::uint32_t kFrameCap = 0x10000000;

}  // namespace orrin::ipc
