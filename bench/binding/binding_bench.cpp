// What the binding costs around the engine: the archive checks at start-up
// (fingerprint for a repeated load, SHA-256 for a cache hit) and reading a
// long envelope after every transcription.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "binding/archive_probe.hpp"
#include "binding/envelope.hpp"
#include "binding/sha256.hpp"

namespace {

std::vector<std::uint8_t> archive_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = 12345;
  for (auto& b : bytes) b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  return bytes;
}

void BM_ArchiveFingerprint(benchmark::State& state) {
  const auto bytes = archive_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(lirra::archive_fingerprint(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArchiveFingerprint)->Arg(64 << 20);

void BM_ArchiveSha256(benchmark::State& state) {
  const auto bytes = archive_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(lirra::sha256_hex(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArchiveSha256)->Arg(64 << 20);

// An envelope of 30 s of speech with word timestamps: about 120 words.
void BM_ReadEnvelope(benchmark::State& state) {
  std::string text = R"({"text":")";
  std::string words;
  for (int i = 0; i < 120; ++i) {
    text += (i ? " word" : "word") + std::to_string(i);
    words += fmt::format(R"({}{{"word":"word{}","start":{:.2f},"end":{:.2f},"probability":0.981}})",
                         i ? "," : "", i, i * 0.25, i * 0.25 + 0.2);
  }
  text += R"(","language":"en","words":[)" + words + R"(],"ttft_ms":412.3,"decode_tps":38.5})";
  for (auto _ : state) benchmark::DoNotOptimize(lirra::read_envelope(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadEnvelope);

}  // namespace
