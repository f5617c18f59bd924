// The WAV reader on arbitrary file bytes. A tiny file at a sample rate of a
// few hertz legitimately resamples into millions of samples; such inputs are
// only walked, so that the fuzzer spends its time on parsing.
#include <cstdlib>

#include "app/wav/wav_reader.hpp"

namespace {

constexpr std::uint64_t kMaxResampled = std::uint64_t{1} << 22;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrin::wav;
  const std::span<const std::uint8_t> file(data, size);
  auto chunks = walk_chunks(file, "fuzz.wav");
  if (!chunks) {
    require(!decode_wav(file, "fuzz.wav").has_value());
    return 0;
  }
  require(chunks->data.data() >= data && chunks->data.data() + chunks->data.size() <= data + size);

  const WavFormat& format = chunks->format;
  std::uint64_t expected = 0;
  if (format.channels != 0) {
    const std::uint64_t frames = chunks->data.size() / (std::uint64_t{format.channels} * 2);
    expected = frames;
    if (frames > 0 && format.sample_rate != kTargetRate && format.sample_rate != 0) {
      expected = resampled_length(frames, format.sample_rate);
    }
  }
  if (expected > kMaxResampled) return 0;

  auto samples = decode_wav(file, "fuzz.wav");
  if (!samples) return 0;
  require(samples->size() == expected);
  for (float s : *samples) require(s >= -1.0f && s <= 1.0f);
  return 0;
}
