/*
 * Assembles WAV files in memory, well formed or deliberately broken. The payload helpers produce
 * chunk contents and riff() wraps them in headers.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orrin::test {

// Little RIFF files for the WAV reader's tests and the fuzz seeds.
struct RiffChunk {
  std::string id;
  std::vector<std::uint8_t> payload;
  std::optional<std::uint32_t> declared_size = std::nullopt;  // when it should lie
  bool pad = true;                                             // add the pad byte after an odd size
};

// Writes the lowest byte first and drops whatever lies above the requested width; bytes must not
// exceed 8, the width of value.
inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::vector<std::uint8_t> fmt_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                             std::uint16_t bits) {
  std::vector<std::uint8_t> out;
  put_le(out, tag, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  // Bytes per second, widened first so the product cannot overflow 32 bits: 44100 Hz, 2 channels
  // and 16 bits give 176400. The next field is bytes per frame, here 4.
  put_le(out, std::uint64_t{rate} * channels * bits / 8, 4);
  put_le(out, channels * bits / 8, 2);
  put_le(out, bits, 2);
  return out;
}

inline std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& values) {
  std::vector<std::uint8_t> out;
  for (std::int16_t v : values) put_le(out, static_cast<std::uint16_t>(v), 2);
  return out;
}

inline std::vector<std::uint8_t> riff(const std::vector<RiffChunk>& chunks) {
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const RiffChunk& c : chunks) {
    out.insert(out.end(), c.id.begin(), c.id.end());
    // A declared size changes the header alone; the payload is still written whole.
    put_le(out, c.declared_size.value_or(static_cast<std::uint32_t>(c.payload.size())), 4);
    out.insert(out.end(), c.payload.begin(), c.payload.end());
    // Padding follows the real payload length and is not counted in the chunk's size.
    if (c.pad && c.payload.size() % 2 == 1) out.push_back(0);
  }
  // The size field leaves out the first 8 bytes, the "RIFF" tag and the field itself, and is known
  // only once all chunks are in place.
  const auto riff_size = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
  return out;
}

// A plain 16-bit PCM file.
inline std::vector<std::uint8_t> pcm16_wav(std::uint16_t channels, std::uint32_t rate,
                                           const std::vector<std::int16_t>& interleaved) {
  return riff({{"fmt ", fmt_payload(1, channels, rate, 16)}, {"data", pcm16(interleaved)}});
}

}  // namespace orrin::test
