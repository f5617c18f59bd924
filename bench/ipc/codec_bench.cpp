// Encoding and decoding the largest request (30 s of audio) and a long reply.
#include <benchmark/benchmark.h>

#include "app/ipc/codec.hpp"

namespace {

using namespace orrin::ipc;

Request thirty_seconds() {
  Transcribe t{1, std::vector<float>(480000), "en", {"Velmont", "Orrin"}, 1};
  // A ramp that repeats every 2000 samples: sample 0 is -0.5, sample 1000 is 0.0 and sample 1999
  // is 0.4995.
  for (std::size_t i = 0; i < t.pcm.size(); ++i) t.pcm[i] = static_cast<float>(i % 2000) / 2000.0f - 0.5f;
  return t;
}

Reply long_transcript() {
  ChunkWire chunk;
  for (int i = 0; i < 120; ++i) {
    // Word i lasts from 0.25 * i to 0.25 * (i + 1) seconds, so word 3 covers 0.75 to 1.0 and the
    // 120 words fill 30 seconds without gaps.
    chunk.words.push_back({"word" + std::to_string(i), 0.25f * static_cast<float>(i), 0.25f * static_cast<float>(i + 1)});
    chunk.probabilities.push_back(0.9f);
    // Reads back the word pushed above, so it must follow that push. The text ends with a space
    // after the last word.
    chunk.text += chunk.words.back().text + " ";
  }
  chunk.language = "en";
  chunk.confidence = Confidence{-12.6, 120};
  return Done{7, chunk};
}

void BM_EncodeTranscribe30s(benchmark::State& state) {
  const Request request = thirty_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(encode(request));
  // Counts the samples alone, 480000 * 4 = 1920000 bytes per iteration, whereas the decoding
  // benchmark counts the whole encoded payload.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 480000 * 4);
}
BENCHMARK(BM_EncodeTranscribe30s);

void BM_DecodeTranscribe30s(benchmark::State& state) {
  // Encoded once before the loop, so the cost of encoding stays out of the decoding figure.
  const auto payload = encode(thirty_seconds());
  for (auto _ : state) benchmark::DoNotOptimize(decode_request(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeTranscribe30s);

void BM_EncodeDone120Words(benchmark::State& state) {
  const Reply reply = long_transcript();
  for (auto _ : state) benchmark::DoNotOptimize(encode(reply));
}
BENCHMARK(BM_EncodeDone120Words);

void BM_DecodeDone120Words(benchmark::State& state) {
  const auto payload = encode(long_transcript());
  for (auto _ : state) benchmark::DoNotOptimize(decode_reply(payload));
}
BENCHMARK(BM_DecodeDone120Words);

}  // namespace
