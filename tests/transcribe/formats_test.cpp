// The four outputs, byte for byte on small transcripts.
#include <gtest/gtest.h>

#include "app/chunker/merge.hpp"
#include "app/transcribe/formats.hpp"

namespace orrin::transcribe {
namespace {

FileTranscript sample(std::string source = "a \"b\".wav") {
  FileTranscript t;
  t.source = std::move(source);
  t.audio_s = 3725.5;
  t.text = "Hello, world.";
  t.language = "en";
  t.words = {{"Hello,", 0.12f, 0.5f, worker::Probability{0.96875f}}, {"world.", 3600.25f, 3600.75f, std::nullopt}};
  t.pieces = {{0.0, 18.05, "en"}, {18.05, 3725.5, std::nullopt}};
  return t;
}

TEST(Formats, TextAndJson) {
  FileTranscript second = sample("-");
  second.language.reset();
  second.text = "";
  second.words.clear();
  second.pieces.clear();
  const FileTranscript both[] = {sample(), second};
  EXPECT_EQ(render_text(both), "Hello, world.\n\n");
  EXPECT_EQ(render_json(both, true),
            "{\"file\":\"a \\\"b\\\".wav\",\"duration\":3725.500,\"language\":\"en\",\"text\":\"Hello, world.\","
            "\"pieces\":[{\"start\":0.000,\"end\":18.050,\"language\":\"en\"},"
            "{\"start\":18.050,\"end\":3725.500,\"language\":null}],"
            "\"words\":[{\"word\":\"Hello,\",\"start\":0.120,\"end\":0.500,\"probability\":0.9688},"
            "{\"word\":\"world.\",\"start\":3600.250,\"end\":3600.750,\"probability\":null}]}\n"
            "{\"file\":\"-\",\"duration\":3725.500,\"language\":null,\"text\":\"\",\"pieces\":[],\"words\":[]}\n");
  EXPECT_EQ(render_json(std::span(both, 1), false),
            "{\"file\":\"a \\\"b\\\".wav\",\"duration\":3725.500,\"language\":\"en\",\"text\":\"Hello, world.\","
            "\"pieces\":[{\"start\":0.000,\"end\":18.050,\"language\":\"en\"},"
            "{\"start\":18.050,\"end\":3725.500,\"language\":null}]}\n");
}

TEST(Formats, SubRipAndWebVtt) {
  const Cue cues[] = {{0.12, 2.0004, {"Fish & chips", "<b>bold</b>"}}, {3599.9996, 3725.25, {"late"}}};
  EXPECT_EQ(render_srt(cues),
            "1\n00:00:00,120 --> 00:00:02,000\nFish & chips\n<b>bold</b>\n\n"
            "2\n01:00:00,000 --> 01:02:05,250\nlate\n\n");
  EXPECT_EQ(render_vtt(cues),
            "WEBVTT\n\n00:00:00.120 --> 00:00:02.000\nFish &amp; chips\n&lt;b&gt;bold&lt;/b&gt;\n\n"
            "01:00:00.000 --> 01:02:05.250\nlate\n\n");
  EXPECT_EQ(render_srt({}), "");
  EXPECT_EQ(subtitle_time(-0.5, ','), "00:00:00,000");
  EXPECT_EQ(subtitle_time(360000.0, '.'), "100:00:00.000");
}

TEST(MergedWords, EachWordOnceWithTimesFromTheStartOfTheRecording) {
  // Pieces [0, 18.75 s) and [17.25 s, 30 s): the boundary is at 18.0 s.
  worker::ChunkText first, second;
  first.words = {{"one", 1.0f, 1.5f, {}}, {"sharedA", 17.5f, 18.0f, {}}, {"late", 18.2f, 18.6f, {}}};
  second.words = {{"early", 0.0f, 0.4f, {}}, {"sharedB", 0.5f, 1.0f, {}}, {"three", 5.0f, 5.5f, {}}};
  const chunker::ChunkResult results[] = {{first, {0, 300000, 276000, true}}, {second, {276000, 480000, 480000, false}}};
  const auto words = chunker::merged_words(results);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0].text, "one");
  EXPECT_EQ(words[1].text, "sharedA");  // midpoint 17.75 s: the earlier piece's
  EXPECT_EQ(words[2].text, "sharedB");  // midpoint 18.0 s, at the boundary: the later piece's
  EXPECT_FLOAT_EQ(words[2].start, 17.75f);
  EXPECT_EQ(words[3].text, "three");
  EXPECT_FLOAT_EQ(words[3].start, 22.25f);
}

}  // namespace
}  // namespace orrin::transcribe
