#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orrin::wav {

inline constexpr std::uint32_t kTargetRate = 16000;

struct WavFormat {
  std::uint16_t format_tag = 0;  // 1 = integer PCM
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

// The result of the RIFF chunk walk: the last "fmt " and the last "data"
// chunk (cut at the end of the file), not yet checked for being 16-bit PCM.
struct WavChunks {
  WavFormat format;
  std::span<const std::uint8_t> data;
};

// Failure texts name `path` where the reader's user needs it to find the file.
std::expected<WavChunks, std::string> walk_chunks(std::span<const std::uint8_t> file, std::string_view path);

// The refusal of a format other than 16-bit integer PCM with at least one
// channel ("x.wav: want 16-bit PCM, got format 3, 32 bits"), or nothing.
std::optional<std::string> pcm16_problem(const WavFormat& format, std::string_view path);

// One sample per whole frame: the mean over its channels of value / 32768.
std::vector<float> mix_to_mono(std::span<const std::uint8_t> data, std::uint16_t channels);

// Linear interpolation from `rate` to 16 kHz (rate > 0); the length is
// input length × 16000 / rate, rounded down.
std::uint64_t resampled_length(std::uint64_t input_length, std::uint32_t rate);
std::vector<float> resample_to_16k(std::span<const float> input, std::uint32_t rate);

// The whole reader: file bytes to mono 16 kHz samples.
std::expected<std::vector<float>, std::string> decode_wav(std::span<const std::uint8_t> file,
                                                          std::string_view path);
std::expected<std::vector<float>, std::string> read_wav_file(const std::string& path);

}  // namespace orrin::wav
