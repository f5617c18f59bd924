#include "app/wav/wav_stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

namespace orrin::wav {
namespace {

constexpr std::size_t kBlockBytes = 1 << 16;
constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kFmtFields = 16;
// Writers that cannot seek back leave these sizes in the data chunk's header.
constexpr std::uint32_t kUnknownSizes[] = {0, 0xFFFFFFFF, 0x7FFFF000};

std::uint16_t u16_at(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }

std::uint32_t u32_at(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

bool has_id(const std::uint8_t* bytes, std::string_view id) { return std::equal(id.begin(), id.end(), bytes); }

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<WavStream, std::string> WavStream::open(const std::string& path) {
  std::optional<std::uint64_t> file_size;
  File file;
  if (path == "-") {
    file = File(stdin, FileCloser{false});
  } else {
    errno = 0;
    // "e": closed on exec, so that no child process started meanwhile holds it.
    file = File(std::fopen(path.c_str(), "rbe"));
    if (!file) return std::unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    std::error_code error;
    if (const auto size = std::filesystem::file_size(path, error); !error) file_size = size;
  }
  WavStream stream(std::move(file), path);
  if (auto walked = stream.walk_to_samples(file_size); !walked) return std::unexpected(std::move(walked.error()));
  return stream;
}

std::expected<std::size_t, std::string> WavStream::read_bytes(std::uint8_t* into, std::size_t count) {
  errno = 0;
  const std::size_t got = std::fread(into, 1, count, file_.get());
  if (got < count && std::ferror(file_.get())) {
    return std::unexpected(fmt::format("{}: {}", path_, errno != 0 ? errno_text(errno) : "read error"));
  }
  return got;
}

std::expected<void, std::string> WavStream::walk_to_samples(std::optional<std::uint64_t> file_size) {
  std::array<std::uint8_t, 12> riff{};
  auto got = read_bytes(riff.data(), riff.size());
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < riff.size() || !has_id(riff.data(), "RIFF") || !has_id(riff.data() + 8, "WAVE")) {
    return std::unexpected(fmt::format("{}: not a RIFF/WAVE file", path_));
  }
  std::uint64_t at = riff.size();
  bool seen_fmt = false;
  for (;;) {
    std::array<std::uint8_t, kChunkHeader> header{};
    got = read_bytes(header.data(), header.size());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got < header.size()) {
      return std::unexpected(std::string(seen_fmt ? "no data chunk" : "no fmt chunk"));
    }
    at += kChunkHeader;
    const std::uint32_t size = u32_at(header.data() + 4);
    std::uint64_t skip = std::uint64_t{size} + (size & 1);
    if (has_id(header.data(), "fmt ") && size >= kFmtFields) {
      std::array<std::uint8_t, kFmtFields> fields{};
      got = read_bytes(fields.data(), fields.size());
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got < fields.size()) {
        return std::unexpected(fmt::format("{}: the fmt chunk runs past the end of the file", path_));
      }
      format_.format_tag = u16_at(fields.data());
      format_.channels = u16_at(fields.data() + 2);
      format_.sample_rate = u32_at(fields.data() + 4);
      format_.bits_per_sample = u16_at(fields.data() + 14);
      seen_fmt = true;
      skip -= kFmtFields;
    } else if (has_id(header.data(), "data")) {
      if (!seen_fmt) return std::unexpected(fmt::format("{}: no fmt chunk before the data chunk", path_));
      if (auto problem = pcm16_problem(format_, path_)) return std::unexpected(std::move(*problem));
      data_left_ = size;
      const bool size_known = std::ranges::find(kUnknownSizes, size) == std::end(kUnknownSizes);
      if (file_size) data_left_ = std::min<std::uint64_t>(data_left_, *file_size > at ? *file_size - at : 0);
      if (!size_known && !file_size) data_left_ = UINT64_MAX;
      if ((size_known || file_size) && format_.sample_rate > 0) {
        expected_length_ = resampled_length(data_left_ / (std::uint64_t{format_.channels} * 2), format_.sample_rate);
      }
      if (format_.sample_rate != kTargetRate && format_.sample_rate > 0) resampler_.emplace(format_.sample_rate);
      return {};
    }
    // Skipped by reading: standard input cannot seek.
    at += std::uint64_t{size} + (size & 1);
    std::array<std::uint8_t, 4096> scratch{};
    while (skip > 0) {
      got = read_bytes(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(skip, scratch.size())));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return std::unexpected(std::string(seen_fmt ? "no data chunk" : "no fmt chunk"));
      skip -= *got;
    }
  }
}

std::expected<bool, std::string> WavStream::read(std::vector<float>& out) {
  if (ended_) return false;
  const std::size_t frame = std::size_t{format_.channels} * 2;
  std::vector<std::uint8_t> block = std::move(pending_);
  const std::size_t kept = block.size();
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, kBlockBytes));
  block.resize(kept + wanted);
  auto got = read_bytes(block.data() + kept, wanted);
  if (!got) return std::unexpected(std::move(got.error()));
  data_left_ -= *got;
  block.resize(kept + *got);
  const bool at_end = *got == 0;

  const std::size_t whole = block.size() / frame * frame;
  pending_.assign(block.begin() + static_cast<std::ptrdiff_t>(whole), block.end());
  std::vector<float> mono = mix_to_mono(std::span(block).first(whole), format_.channels);
  if (!mono.empty() && format_.sample_rate == 0) {
    return std::unexpected(fmt::format("{}: the sample rate is 0 but the file has samples", path_));
  }
  if (resampler_) {
    resampler_->push(mono, out);
    if (at_end) resampler_->finish(out);
  } else {
    out.insert(out.end(), mono.begin(), mono.end());
  }
  if (at_end) ended_ = true;
  return !at_end;
}

}  // namespace orrin::wav
