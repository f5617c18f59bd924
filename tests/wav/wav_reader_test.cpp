/*
 * Feeds the WAV reader files built in memory and compares samples or exact error texts. Most tests
 * go through decode(), which passes the bytes on under a fixed file name; resampling is also
 * called directly, and the last test reads from disk. Together they pin down how chunks are
 * walked, which chunk wins and which errors carry the file name.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/wav/wav_reader.hpp"
#include "tests/support/wav_builder.hpp"

namespace orrin::wav {
namespace {

using test::fmt_payload;
using test::pcm16;
using test::pcm16_wav;
using test::riff;
using testing::ElementsAre;
using testing::FloatEq;

// The fixed name shows up as the prefix of some messages; "no fmt chunk" and "no data chunk" come
// without it.
std::expected<std::vector<float>, std::string> decode(const std::vector<std::uint8_t>& file) {
  return decode_wav(file, "in.wav");
}

// Dividing by 32768, a power of two, is exact in float, so these values can be compared without a
// tolerance. The range is lopsided: -32768 gives -1, while 32767 stays just below 1.
TEST(WavReader, Mono16kSamplesAreValueOver32768) {
  auto samples = decode(pcm16_wav(1, 16000, {0, 16384, -32768, 32767, -1}));
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_THAT(*samples, ElementsAre(0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f));
}

// Five values in two channels make two whole frames, and the trailing 7 is dropped. The means are
// (1000 + 3000) / 2 = 2000 and (-16384 + 16384) / 2 = 0.
TEST(WavReader, StereoFramesAreAveragedAndPartialFramesDropped) {
  auto file = riff({{"fmt ", fmt_payload(1, 2, 16000, 16)}, {"data", pcm16({1000, 3000, -16384, 16384, 7})}});
  auto samples = decode(file);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_THAT(*samples, ElementsAre(FloatEq(2000.0f / 32768.0f), 0.0f));
}

TEST(WavReader, StereoOneSecondAt44100GivesSixteenThousandSamples) {
  std::vector<std::int16_t> frames(2 * 44100);
  // A sawtooth from -10000 to 9900, which stays within 16 bits.
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::int16_t>((i % 200) * 100 - 10000);
  auto samples = decode(pcm16_wav(2, 44100, frames));
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(samples->size(), 16000u);
}

// Output lengths round down: five inputs at 32 kHz give 2.5, so 2, and seven at 48 kHz give 2. At
// 24 kHz the positions are 0, 1.5, 3 and 4.5; the second is the mean of 1 and -1, the fourth the
// mean of 0.25 and 0.75.
TEST(WavReader, LinearResamplingUpAndDown) {
  // 8 kHz doubles: x = i / 2, the last input repeats past the end.
  EXPECT_THAT(resample_to_16k(std::vector<float>{0.0f, 0.5f}, 8000), ElementsAre(0.0f, 0.25f, 0.5f, 0.5f));
  // 32 kHz halves: every other sample.
  EXPECT_THAT(resample_to_16k(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 32000), ElementsAre(0.1f, 0.3f));
  // 48 kHz: x = 3 i.
  EXPECT_THAT(resample_to_16k(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, 48000), ElementsAre(1.0f, 4.0f));
  // 24 kHz: x = 1.5 i, interpolated in single precision.
  EXPECT_THAT(resample_to_16k(std::vector<float>{0.0f, 1.0f, -1.0f, 0.5f, 0.25f, 0.75f}, 24000),
              ElementsAre(0.0f, 0.0f, 0.5f, 0.5f));
  EXPECT_EQ(resampled_length(44100, 44100), 16000u);
  // The product is far above 32 bits, so the length must be computed in 64.
  EXPECT_EQ(resampled_length(0x7FFFFFFF, 1), std::uint64_t{0x7FFFFFFF} * 16000);
}

// The header claims 1000000 bytes but 6 are present, so the size is clamped and three samples come
// out.
TEST(WavReader, DataChunkLongerThanTheFileIsReadToTheEnd) {
  auto file = riff({{"fmt ", fmt_payload(1, 1, 16000, 16)}, {"data", pcm16({100, 200, 300}), 1000000}});
  auto samples = decode(file);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(samples->size(), 3u);
}

// The 3-byte payload is followed by a pad byte that its size does not count; the walk must step
// over it to find the next header.
TEST(WavReader, OddSizedChunkBeforeFmtIsPadded) {
  auto file = riff({{"LIST", {'a', 'b', 'c'}}, {"fmt ", fmt_payload(1, 1, 16000, 16)}, {"data", pcm16({8192})}});
  auto samples = decode(file);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_THAT(*samples, ElementsAre(0.25f));

  // Without the pad byte the walk lands one byte off and never sees "fmt ".
  auto unpadded = riff({{"LIST", {'a', 'b', 'c'}, std::nullopt, false},
                        {"fmt ", fmt_payload(1, 1, 16000, 16)},
                        {"data", pcm16({8192})}});
  EXPECT_EQ(decode(unpadded).error(), "no fmt chunk");
}

// The format cannot be applied while walking, since the samples may turn up first; decoding has to
// wait until the walk is over.
TEST(WavReader, DataMayComeBeforeFmt) {
  auto samples = decode(riff({{"data", pcm16({-16384})}, {"fmt ", fmt_payload(1, 1, 16000, 16)}}));
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_THAT(*samples, ElementsAre(-0.5f));
}

// The first format alone would be refused, so success shows that the second replaced it. Of the
// extended chunk's 20 bytes the extra 4 do not matter, and the 4-byte one must not overwrite the
// good format. The last data chunk wins: 16384 / 32768 = 0.5.
TEST(WavReader, LaterChunksReplaceEarlierOnesAndExtrasAreSkipped) {
  auto file = riff({{"fmt ", fmt_payload(3, 1, 16000, 32)},
                    {"data", pcm16({1, 2, 3})},
                    {"fmt ", [] {
                       auto ext = fmt_payload(1, 1, 16000, 16);
                       ext.insert(ext.end(), {0x16, 0x00, 0xAA, 0xBB});  // an extended fmt chunk
                       return ext;
                     }()},
                    {"junk", std::vector<std::uint8_t>(5, 0xFF)},
                    {"fmt ", {1, 0, 2, 0}},  // shorter than 16 bytes: skipped
                    {"data", pcm16({16384})}});
  auto samples = decode(file);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_THAT(*samples, ElementsAre(0.5f));
}

// Tag and bit depth must both match: tag 0xFFFE, printed as 65534, is refused even with 16 bits.
// Zero channels gets the same message although the format and bits it prints are the wanted ones.
TEST(WavReader, FormatsOtherThan16BitPcmAreRefused) {
  const struct {
    std::uint16_t tag, channels, bits;
    const char* message;
  } cases[] = {
      {1, 1, 8, "in.wav: want 16-bit PCM, got format 1, 8 bits"},
      {3, 1, 32, "in.wav: want 16-bit PCM, got format 3, 32 bits"},
      {1, 1, 24, "in.wav: want 16-bit PCM, got format 1, 24 bits"},
      {0xFFFE, 2, 16, "in.wav: want 16-bit PCM, got format 65534, 16 bits"},
      {1, 0, 16, "in.wav: want 16-bit PCM, got format 1, 16 bits"},
  };
  for (const auto& c : cases) {
    auto file = riff({{"fmt ", fmt_payload(c.tag, c.channels, 16000, c.bits)}, {"data", {1, 2, 3, 4}}});
    EXPECT_EQ(decode(file).error(), c.message);
  }
}

TEST(WavReader, StructuralFailures) {
  const auto fmt16 = fmt_payload(1, 1, 16000, 16);
  auto wrong_magic = pcm16_wav(1, 16000, {1});
  // Byte 8 is the first letter of "WAVE".
  wrong_magic[8] = 'X';
  auto fmt_cut = riff({{"fmt ", fmt16}});
  // Keeps the 12-byte file header, the 8-byte chunk header and 10 of the 16 format bytes.
  fmt_cut.resize(12 + 8 + 10);
  // A missing format is reported ahead of missing data, as the file with no chunks shows. A chunk
  // header cut short ends the walk quietly: "dat" with its size makes 7 bytes where 8 are needed.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "in.wav: not a RIFF/WAVE file"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "in.wav: not a RIFF/WAVE file"},
      {{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "in.wav: not a RIFF/WAVE file"},
      {wrong_magic, "in.wav: not a RIFF/WAVE file"},
      {riff({}), "no fmt chunk"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0}, "no fmt chunk"},
      {riff({{"data", pcm16({1})}}), "no fmt chunk"},
      {riff({{"fmt ", fmt16}}), "no data chunk"},
      {riff({{"fmt ", fmt16}, {"dat", {}}}), "no data chunk"},
      {fmt_cut, "in.wav: the fmt chunk runs past the end of the file"},
      // The 16 format bytes are there; the declared size swallows the rest of the file.
      {riff({{"fmt ", fmt16, 40}, {"data", pcm16({1})}}), "no data chunk"},
      {riff({{"fmt ", fmt_payload(1, 1, 0, 16)}, {"data", pcm16({1, 2})}}),
       "in.wav: the sample rate is 0 but the file has 2 samples"},
  };
  for (const auto& [file, message] : cases) EXPECT_EQ(decode(file).error(), message) << file.size() << " bytes";
}

// A rate of 0 is an error only when there are samples to resample, so empty data must return
// before the rate is used.
TEST(WavReader, EmptyDataIsNoSamplesAtAnyRate) {
  for (std::uint32_t rate : {0u, 8000u, 16000u, 44100u}) {
    auto samples = decode(riff({{"fmt ", fmt_payload(1, 1, rate, 16)}, {"data", {}}}));
    ASSERT_TRUE(samples.has_value()) << rate << ": " << samples.error();
    EXPECT_TRUE(samples->empty());
  }
}

// In 32-bit arithmetic 0xFFFFFFFF plus its pad byte is 0, and a wrapped walk would carry on inside
// the chunk. The walk must end there instead, so the first data chunk stands and the last is never
// reached.
TEST(WavReader, HugeChunkSizesDoNotWrapTheWalk) {
  auto file = riff({{"fmt ", fmt_payload(1, 1, 16000, 16)},
                    {"data", pcm16({16384})},
                    {"big ", {1, 2, 3, 4, 5, 6, 7, 8}, 0xFFFFFFFF},
                    {"data", pcm16({1, 2, 3})}});
  auto samples = decode(file);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_THAT(*samples, ElementsAre(0.5f));
}

TEST(WavReader, ReadsFilesAndNamesTheMissingOne) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("orrin-wav-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "tone.wav").string();
  const auto bytes = pcm16_wav(1, 16000, {16384, -16384});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  auto samples = read_wav_file(path);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_THAT(*samples, ElementsAre(0.5f, -0.5f));

  const auto missing = (dir / "missing.wav").string();
  EXPECT_EQ(read_wav_file(missing).error(), missing + ": No such file or directory");
  // Linux lets a directory be opened for reading and fails only at the read, so checking the open
  // alone would not give this message.
  EXPECT_EQ(read_wav_file(dir.string()).error(), dir.string() + ": Is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orrin::wav
