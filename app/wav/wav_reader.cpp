#include "app/wav/wav_reader.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "app/wav/read_file.hpp"

namespace orrin::wav {
namespace {

// Assembles the value by shifts, so the host's byte order and the alignment of the data do not
// matter. The caller must have checked that the bytes exist.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

bool has_id(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view id) {
  return std::equal(id.begin(), id.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

constexpr std::size_t kChunkHeader = 8;
// The last field read is two bytes wide at offset 14, so 16 bytes must be present.
constexpr std::size_t kFmtFields = 16;

}  // namespace

std::expected<WavChunks, std::string> walk_chunks(std::span<const std::uint8_t> file, std::string_view path) {
  if (file.size() < 12 || !has_id(file, 0, "RIFF") || !has_id(file, 8, "WAVE")) {
    return std::unexpected(fmt::format("{}: not a RIFF/WAVE file", path));
  }
  // The 12-byte file header plus one 8-byte chunk header make 20 bytes; anything shorter cannot
  // hold a chunk.
  if (file.size() < 20) return std::unexpected(std::string("no fmt chunk"));

  bool seen_fmt = false;
  bool seen_data = false;
  WavChunks chunks;
  // 64-bit offsets: a chunk size near 4 GiB must not wrap around.
  std::uint64_t at = 12;
  while (at + kChunkHeader <= file.size()) {
    const std::uint32_t size = u32_at(file, at + 4);
    const std::uint64_t payload = at + kChunkHeader;
    // A fmt chunk that declares fewer than 16 bytes is passed over like an unknown chunk, so if
    // there is no other the walk ends in "no fmt chunk".
    if (has_id(file, at, "fmt ") && size >= kFmtFields) {
      if (payload + kFmtFields > file.size()) {
        return std::unexpected(fmt::format("{}: the fmt chunk runs past the end of the file", path));
      }
      chunks.format.format_tag = u16_at(file, payload);
      chunks.format.channels = u16_at(file, payload + 2);
      chunks.format.sample_rate = u32_at(file, payload + 4);
      chunks.format.bits_per_sample = u16_at(file, payload + 14);
      seen_fmt = true;
    } else if (has_id(file, at, "data")) {
      // A declared size beyond the end of the file is cut, not refused: with the payload at 44 and
      // a size of 1000, a 544-byte file yields 500 bytes.
      const std::uint64_t end = std::min<std::uint64_t>(payload + size, file.size());
      chunks.data = file.subspan(payload, end - payload);
      seen_data = true;
    }
    // Chunks are padded to an even length, so a size of 5 advances 6 bytes from the payload.
    at = payload + size + (size & 1);
  }

  if (!seen_fmt) return std::unexpected(std::string("no fmt chunk"));
  if (!seen_data) return std::unexpected(std::string("no data chunk"));
  return chunks;
}

std::optional<std::string> pcm16_problem(const WavFormat& format, std::string_view path) {
  if (format.channels != 0 && format.format_tag == 1 && format.bits_per_sample == 16) return std::nullopt;
  return fmt::format("{}: want 16-bit PCM, got format {}, {} bits", path, format.format_tag, format.bits_per_sample);
}

std::vector<float> mix_to_mono(std::span<const std::uint8_t> data, std::uint16_t channels) {
  // channels must not be 0, which decode_wav checks before calling. An incomplete last frame is
  // dropped: 10 bytes of stereo hold two 4-byte frames.
  const std::size_t frame = std::size_t{channels} * 2;
  std::vector<float> samples(data.size() / frame);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      sum += static_cast<float>(static_cast<std::int16_t>(u16_at(data, i * frame + 2 * c))) / 32768.0f;
    }
    samples[i] = sum / static_cast<float>(channels);
  }
  return samples;
}

std::expected<std::vector<float>, std::string> decode_wav(std::span<const std::uint8_t> file,
                                                          std::string_view path) {
  auto chunks = walk_chunks(file, path);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  const WavFormat& format = chunks->format;
  if (auto problem = pcm16_problem(format, path)) return std::unexpected(std::move(*problem));

  std::vector<float> samples = mix_to_mono(chunks->data, format.channels);
  if (format.sample_rate == kTargetRate || samples.empty()) return samples;
  if (format.sample_rate == 0) {
    return std::unexpected(fmt::format("{}: the sample rate is 0 but the file has {} samples", path, samples.size()));
  }
  return resample_to_16k(samples, format.sample_rate);
}

std::expected<std::vector<float>, std::string> read_wav_file(const std::string& path) {
  auto file = read_whole_file(path);
  if (!file) return std::unexpected(fmt::format("{}: {}", path, file.error()));
  return decode_wav(*file, path);
}

}  // namespace orrin::wav
