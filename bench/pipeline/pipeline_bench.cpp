// The shipped model's encoder over a 30 s clip and its decoder step at
// position 100 for one and five hypotheses, on 1, 2 and 4 threads, beside the
// machine's single-core int8 peak (the widest dot path it has). Counters:
// x_realtime (clip seconds per second of encode), int8_GMAC/s (the int8
// multiply-accumulates of the matrix products, attention and stream
// projections per second) and of_peak (that over threads x the peak). The
// share of time per operation comes from bench/pipeline/profile.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "app/wav/read_file.hpp"
#include "app/wav/wav_reader.hpp"
#include "bench/kernels/machine_peaks.hpp"
#include "engine/api/transcribe.hpp"
#include "engine/compute/decoder/decoder_step.hpp"
#include "engine/compute/decoder/sequences.hpp"
#include "engine/compute/encoder/encoder.hpp"
#include "engine/compute/frontend/frontend.hpp"
#include "engine/model/speech_model.hpp"

namespace {

constexpr double kClipSeconds = 30.0;
constexpr std::int32_t kPosition = 100;

double int8_peak() {
  static const double peak = orrin::bench::int8_peak_gmacs(orrin::bench::widest_int8_path(), 0.2);
  return peak;
}

// The self-test clip repeated to exactly 30 s of 16 kHz samples.
const std::vector<float>& clip() {
  static const std::vector<float> samples = [] {
    const auto one = orrin::wav::read_wav_file(ORRIN_SELF_TEST_WAV).value();
    std::vector<float> out;
    const auto n = static_cast<std::size_t>(kClipSeconds * orrin::wav::kTargetRate);
    while (out.size() < n) out.insert(out.end(), one.begin(), one.end());
    out.resize(n);
    return out;
  }();
  return samples;
}

// One loaded model per thread count, its features those of the clip.
quenta::SpeechModel* shipped(std::int32_t threads) {
  static std::map<std::int32_t, std::unique_ptr<quenta::SpeechModel>> models;
  auto& slot = models[threads];
  if (!slot) {
    auto bytes = orrin::wav::read_whole_file(ORRIN_SHIPPED_ARCHIVE);
    if (!bytes) return nullptr;
    auto model = std::make_unique<quenta::SpeechModel>(threads);
    auto copy = quenta::ArchiveCopy::of(*bytes);
    if (!copy || !model->load(std::move(*copy)) || !model->load_vocabulary()) return nullptr;
    const auto& samples = clip();
    quenta::compute_features(model->front_end, samples.data(), samples.size(), model->features,
                             model->kernels.parallel);
    slot = std::move(model);
  }
  return slot.get();
}

std::int64_t matrix_macs(const quenta::QuantMatrix& w) {
  return static_cast<std::int64_t>(w.rows) * w.columns;
}

// Int8 multiply-accumulates of one encode of T' positions.
double encode_macs(const quenta::SpeechModel& m, std::int64_t T) {
  const std::int64_t d = m.header.width, md = m.params.encoder_streams * d, s = m.params.encoder_streams;
  std::int64_t per_position = 0;  // over all layers
  for (const quenta::EncoderLayer& l : m.encoder) {
    per_position += md * (2 * s + s * s);  // stream read and write projections
    for (const quenta::QuantMatrix* w : {&l.wq, &l.wk, &l.wv, &l.wg, &l.wo, &l.conv_in, &l.conv_out})
      per_position += matrix_macs(*w);
  }
  const std::int64_t attention = static_cast<std::int64_t>(m.encoder.size()) * m.header.heads *
                                 (m.header.qk_head_size + m.header.v_head_size) * T * T;
  std::int64_t stem = matrix_macs(m.stem_projection) * T;
  std::int64_t rows = m.features.frame_count, columns = m.params.mel_bins;
  for (std::int32_t s = 1; s <= m.params.stem_stages; ++s) {
    rows = (rows + 1) / 2;
    columns = (columns + 1) / 2;
    if (s > 1) stem += matrix_macs(m.stem_pointwise[static_cast<std::size_t>(s - 2)]) * rows * columns;
  }
  return static_cast<double>(per_position * T + attention + stem);
}

// Int8 multiply-accumulates of one decoder step of B rows at position p
// against T' encoder positions.
double step_macs(const quenta::SpeechModel& m, std::int64_t B, std::int64_t p, std::int64_t T) {
  const std::int64_t d = m.header.width, s = m.header.decoder_streams, md = s * d;
  std::int64_t per_row = md * (2 * s + s * s) * static_cast<std::int64_t>(m.decoder.size());
  for (const quenta::DecoderLayer& l : m.decoder)
    for (const quenta::QuantMatrix* w : {&l.wq, &l.wk, &l.wv, &l.wg, &l.wo, &l.wq_cross, &l.wg_cross, &l.wo_cross})
      per_row += matrix_macs(*w);
  for (const quenta::NgramMemory& n : m.memories) per_row += matrix_macs(n.key_proj) + matrix_macs(n.value_proj);
  per_row += matrix_macs(m.token_embedding);
  const std::int64_t heads = m.header.heads, dk = m.header.qk_head_size, dv = m.header.v_head_size;
  per_row += static_cast<std::int64_t>(m.decoder.size()) * heads * (dk + dv) * ((p + 1) + T);
  return static_cast<double>(per_row * B);
}

void report(benchmark::State& state, double macs, std::int32_t threads) {
  state.counters["int8_GMAC/s"] = benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_GMAC/s_core"] = int8_peak();
  state.counters["threads"] = threads;
  state.SetLabel(orrin::bench::name(orrin::bench::widest_int8_path()));
}

void BM_encode(benchmark::State& state) {
  const auto threads = static_cast<std::int32_t>(state.range(0));
  quenta::SpeechModel* model = shipped(threads);
  if (model == nullptr) {
    state.SkipWithError("cannot load the shipped model");
    return;
  }
  std::size_t positions = 0;
  for (auto _ : state) positions = quenta::encode(*model).size() / model->header.width;
  const double macs = encode_macs(*model, static_cast<std::int64_t>(positions));
  report(state, macs, threads);
  state.counters["positions"] = static_cast<double>(positions);
  state.counters["GMAC"] = macs * 1e-9;
  state.counters["x_realtime"] = benchmark::Counter(kClipSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["of_peak"] =
      benchmark::Counter(macs * 1e-9 / (int8_peak() * threads), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_encode)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// B hypotheses of one utterance that have decoded positions 0 ... 99 (their
// own greedy tokens from the start token, outside the timing).
struct Hypotheses {
  std::vector<std::unique_ptr<quenta::SequenceState>> states;
  std::vector<quenta::SequenceState*> batch;
  std::int32_t positions = 0;  // T'
};

bool prepare(quenta::SpeechModel& model, std::size_t B, Hypotheses& h) {
  const std::span<const float> encoded = quenta::encode(model);
  const std::vector<float> output(encoded.begin(), encoded.end());
  h.positions = static_cast<std::int32_t>(output.size() / model.header.width);
  quenta::prepare_cross_memory(model, output, h.positions);
  if (!quenta::begin_sequences(model, static_cast<std::int32_t>(model.header.max_positions))) return false;
  h.states.push_back(std::make_unique<quenta::SequenceState>());
  if (!quenta::bind_sequence(model, *h.states[0])) return false;
  std::vector<float> logits;
  quenta::SequenceState* first[] = {h.states[0].get()};
  std::int32_t token = model.tokenizer.start_id();
  for (std::int32_t p = 0; p < kPosition; ++p) {
    h.states[0]->tokens.push_back(token);
    if (!quenta::decode_step(model, first, p, logits)) return false;
    token = static_cast<std::int32_t>(std::ranges::max_element(logits) - logits.begin());
  }
  h.states[0]->tokens.push_back(token);
  for (std::size_t b = 1; b < B; ++b) {
    h.states.push_back(std::make_unique<quenta::SequenceState>());
    if (!quenta::copy_sequence(model, *h.states[0], *h.states[b], kPosition + 1)) return false;
  }
  for (auto& s : h.states) h.batch.push_back(s.get());
  return true;
}

void BM_decode_step(benchmark::State& state) {
  const auto threads = static_cast<std::int32_t>(state.range(0));
  const auto B = static_cast<std::size_t>(state.range(1));
  quenta::SpeechModel* model = shipped(threads);
  Hypotheses h;
  if (model == nullptr || !prepare(*model, B, h)) {
    state.SkipWithError("cannot load the shipped model or allocate its caches");
    return;
  }
  std::vector<float> logits;
  for (auto _ : state) {
    for (quenta::SequenceState* s : h.batch) s->positions = kPosition;  // each step is the step at 100
    if (!quenta::decode_step(*model, h.batch, kPosition, logits)) {
      state.SkipWithError("decode_step failed");
      return;
    }
    benchmark::DoNotOptimize(logits.data());
  }
  const double macs = step_macs(*model, static_cast<std::int64_t>(B), kPosition, h.positions);
  report(state, macs, threads);
  state.counters["hypotheses/s"] =
      benchmark::Counter(static_cast<double>(B), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_decode_step)
    ->ArgNames({"threads", "B"})
    ->Args({1, 1})
    ->Args({1, 5})
    ->Args({2, 1})
    ->Args({2, 5})
    ->Args({4, 1})
    ->Args({4, 5})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The entry point's whole transcription (front end, encoder, beam of 5, word
// timing) of the first 30 s of samples/everyday-en.wav in English, with the
// archive at ORRIN_BENCH_ARCHIVE when set (one whose transcript does not loop
// on the clip's cut last word, say), else the shipped one. Each model
// transcribes the clip once before it is timed.
struct Transcriber {
  std::unique_ptr<quenta::SpeechModel> model;
  std::vector<float> samples;
  std::int32_t language = -1;
};

Transcriber* transcriber(std::int32_t threads) {
  static std::map<std::int32_t, std::unique_ptr<Transcriber>> loaded;
  auto& slot = loaded[threads];
  if (!slot) {
    const char* path = std::getenv("ORRIN_BENCH_ARCHIVE");
    auto bytes = orrin::wav::read_whole_file(path != nullptr && path[0] != '\0' ? path : ORRIN_SHIPPED_ARCHIVE);
    auto samples = orrin::wav::read_wav_file(ORRIN_EVERYDAY_WAV);
    if (!bytes || !samples) return nullptr;
    auto t = std::make_unique<Transcriber>();
    t->model = std::make_unique<quenta::SpeechModel>(threads);
    auto copy = quenta::ArchiveCopy::of(*bytes);
    if (!copy || !t->model->load(std::move(*copy)) || !t->model->load_vocabulary()) return nullptr;
    t->samples = std::move(*samples);
    t->samples.resize(std::min(t->samples.size(), static_cast<std::size_t>(kClipSeconds * orrin::wav::kTargetRate)));
    const auto& languages = t->model->languages;
    if (const auto en = std::ranges::find(languages, "en"); en != languages.end())
      t->language = static_cast<std::int32_t>(en - languages.begin());
    if (!quenta::run_transcription(*t->model, t->samples.data(), t->samples.size(), t->language, "", true))
      return nullptr;
    slot = std::move(t);
  }
  return slot.get();
}

void BM_transcribe(benchmark::State& state) {
  const auto threads = static_cast<std::int32_t>(state.range(0));
  Transcriber* t = transcriber(threads);
  if (t == nullptr) {
    state.SkipWithError("cannot load the archive or the clip, or the transcription failed");
    return;
  }
  std::size_t tokens = 0, words = 0;
  for (auto _ : state) {
    auto run = quenta::run_transcription(*t->model, t->samples.data(), t->samples.size(), t->language, "", true);
    if (!run) {
      state.SkipWithError("transcription failed");
      return;
    }
    tokens = run->result.tokens.size();
    words = run->result.words.size();
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["words"] = static_cast<double>(words);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_transcribe)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
