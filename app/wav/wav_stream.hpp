#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/wav/resampler.hpp"
#include "app/wav/wav_reader.hpp"

namespace orrin::wav {

// Closes a file it owns; standard input stays open.
struct FileCloser {
  bool owned = true;
  void operator()(std::FILE* file) const {
    if (owned) std::fclose(file);
  }
};

// A 16-bit PCM WAV read front to back, a block at a time, as mono 16 kHz
// samples equal to read_wav_file's: a recording of any length, or one that
// arrives on standard input, costs a block of memory. The chunks before the
// samples are walked as they come, so "fmt " must precede "data"; the data
// chunk is read up to its size or to the end of the stream.
class WavStream {
 public:
  // path "-" reads standard input. Failure texts name the path as the whole
  // reader's do ("x.wav: No such file or directory", "x.wav: want 16-bit PCM,
  // got format 3, 32 bits").
  static std::expected<WavStream, std::string> open(const std::string& path);

  WavStream(WavStream&&) noexcept = default;
  WavStream& operator=(WavStream&&) noexcept = default;
  ~WavStream() = default;

  const WavFormat& format() const { return format_; }
  // The length in 16 kHz samples when the stream tells it in advance.
  std::optional<std::uint64_t> expected_length() const { return expected_length_; }

  // Appends the samples of the next block to out; false when that was the
  // end (the last samples may still have been appended).
  std::expected<bool, std::string> read(std::vector<float>& out);

 private:
  using File = std::unique_ptr<std::FILE, FileCloser>;

  WavStream(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  std::expected<void, std::string> walk_to_samples(std::optional<std::uint64_t> file_size);
  std::expected<std::size_t, std::string> read_bytes(std::uint8_t* into, std::size_t count);

  File file_;
  std::string path_;
  WavFormat format_;
  std::uint64_t data_left_ = 0;
  std::optional<std::uint64_t> expected_length_;
  std::vector<std::uint8_t> pending_;  // bytes of a frame cut by a block's end
  std::optional<Resampler> resampler_;
  bool ended_ = false;
};

}  // namespace orrin::wav
