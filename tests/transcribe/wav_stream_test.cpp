// The stream form of the WAV reader gives the whole-file reader's samples,
// whatever the rate, channels and chunk layout, and its refusals.
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "app/wav/resampler.hpp"
#include "app/wav/wav_stream.hpp"
#include "tests/support/wav_builder.hpp"

namespace orrin::wav {
namespace {

using test::fmt_payload;
using test::pcm16;
using test::riff;
using test::RiffChunk;

class WavStreamFiles : public testing::Test {
 protected:
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::filesystem::path dir_ = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("wav-stream-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    return dir;
  }();
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

std::vector<std::int16_t> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<std::int16_t> out(count);
  for (auto& v : out) v = static_cast<std::int16_t>(value(random));
  return out;
}

std::expected<std::vector<float>, std::string> stream_all(const std::string& path) {
  auto stream = WavStream::open(path);
  if (!stream) return std::unexpected(stream.error());
  std::vector<float> samples;
  for (;;) {
    auto more = stream->read(samples);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  if (stream->expected_length() && *stream->expected_length() != samples.size()) {
    return std::unexpected(std::string("expected_length is not the length"));
  }
  return samples;
}

TEST_F(WavStreamFiles, GivesTheWholeReadersSamples) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t values;   // 16-bit values in the data chunk (a partial frame when not a multiple)
    bool junk_before;     // an odd-sized chunk before "fmt " and a LIST chunk between "fmt " and "data"
    std::optional<std::uint32_t> declared = std::nullopt;  // a data size that lies
  };
  const Case cases[] = {
      {1, 16000, 100000, false},        {1, 22050, 200001, true},     {2, 44100, 300001, true},
      {2, 8000, 70000, false},          {1, 48000, 96000, false},     {1, 16000, 0, false},
      {2, 11025, 50000, true, 4000000}, {1, 22050, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz, " << c.values << " values");
    std::vector<RiffChunk> chunks;
    if (c.junk_before) chunks.push_back({"junk", {1, 2, 3}});
    chunks.push_back({"fmt ", fmt_payload(1, c.channels, c.rate, 16)});
    if (c.junk_before) chunks.push_back({"LIST", std::vector<std::uint8_t>(37, 'x')});
    chunks.push_back({"data", pcm16(noise(c.values, c.rate)), c.declared});
    const std::string path = write("in.wav", riff(chunks));
    const auto whole = read_wav_file(path);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    const auto streamed = stream_all(path);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    EXPECT_EQ(*streamed, *whole);
  }
}

TEST(WavResampler, BlocksOfAnySizeGiveTheWholeResampling) {
  std::vector<float> input(5000);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (auto& v : input) v = value(random);
  for (const std::uint32_t rate : {8000u, 22050u, 44100u, 16001u}) {
    const std::vector<float> whole = resample_to_16k(input, rate);
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{999}}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz in blocks of " << block);
      Resampler resampler(rate);
      std::vector<float> out;
      for (std::size_t at = 0; at < input.size(); at += block) {
        resampler.push(std::span(input).subspan(at, std::min(block, input.size() - at)), out);
      }
      resampler.finish(out);
      EXPECT_EQ(out, whole);
    }
  }
}

TEST_F(WavStreamFiles, RefusesWhatTheWholeReaderRefuses) {
  const std::string missing = (dir_ / "missing.wav").string();
  EXPECT_EQ(WavStream::open(missing).error(), missing + ": No such file or directory");
  EXPECT_EQ(WavStream::open(dir_.string()).error(), dir_.string() + ": Is a directory");

  const std::string text = write("text.wav", {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(WavStream::open(text).error(), text + ": not a RIFF/WAVE file");

  const std::string floats =
      write("float.wav", riff({{"fmt ", fmt_payload(3, 1, 16000, 32)}, {"data", std::vector<std::uint8_t>(64)}}));
  EXPECT_EQ(WavStream::open(floats).error(), floats + ": want 16-bit PCM, got format 3, 32 bits");
  EXPECT_EQ(WavStream::open(floats).error(), read_wav_file(floats).error());

  const std::string no_data = write("nodata.wav", riff({{"fmt ", fmt_payload(1, 1, 16000, 16)}}));
  EXPECT_EQ(WavStream::open(no_data).error(), "no data chunk");
}

}  // namespace
}  // namespace orrin::wav
