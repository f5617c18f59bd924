// Runs a clip through the engine's front end, encoder and teacher-forced
// decoder steps and writes every intermediate result the training reference
// is held to, as raw little-endian float32 files:
//   pipeline_dump --archive A.qent --audio CLIP.f32 --out DIR
//                 [--tokens 1,2,3] [--batch B] [--threads N] [--attention]
// DIR/features.f32 (T x M), DIR/encoder.f32 (T' x d), DIR/logits.f32
// (steps x B x V: step p feeds tokens[p] to B identical hypotheses),
// DIR/attention.f32 with --attention (per step the cross-attention
// probabilities of the upper half of the layers, layer by layer, then
// hypothesis, then head, T' values each) and DIR/meta.json.
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/compute/decoder/decoder_step.hpp"
#include "engine/compute/decoder/sequences.hpp"
#include "engine/compute/encoder/encoder.hpp"
#include "engine/compute/frontend/frontend.hpp"
#include "engine/model/speech_model.hpp"

namespace {

struct Options {
  std::string archive, audio, out;
  std::vector<std::int32_t> tokens;
  int batch = 1;
  int threads = 1;
  bool attention = false;
};

std::expected<Options, std::string> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= argc) return std::unexpected(a + " needs a value");
      return std::string(argv[++i]);
    };
    if (a == "--attention") {
      o.attention = true;
      continue;
    }
    auto v = value();
    if (!v) return std::unexpected(v.error());
    try {
      if (a == "--archive") {
        o.archive = *v;
      } else if (a == "--audio") {
        o.audio = *v;
      } else if (a == "--out") {
        o.out = *v;
      } else if (a == "--batch") {
        o.batch = std::stoi(*v);
      } else if (a == "--threads") {
        o.threads = std::stoi(*v);
      } else if (a == "--tokens") {
        std::size_t start = 0;
        while (start < v->size()) {
          const std::size_t comma = v->find(',', start);
          const std::size_t end = comma == std::string::npos ? v->size() : comma;
          o.tokens.push_back(std::stoi(v->substr(start, end - start)));
          start = end + 1;
        }
      } else {
        return std::unexpected("unknown argument " + a);
      }
    } catch (const std::exception&) {
      return std::unexpected("bad value for " + a + ": " + *v);
    }
  }
  if (o.archive.empty() || o.audio.empty() || o.out.empty()) return std::unexpected("--archive, --audio and --out are required");
  if (o.batch < 1 || o.threads < 1) return std::unexpected("--batch and --threads must be positive");
  return o;
}

std::expected<std::vector<char>, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

bool write_floats(const std::filesystem::path& path, const float* data, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(float)));
  return static_cast<bool>(out);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pipeline_dump: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return fail(options.error());
  const Options& o = *options;
  const auto archive_bytes = read_file(o.archive);
  if (!archive_bytes) return fail(archive_bytes.error());
  const auto audio_bytes = read_file(o.audio);
  if (!audio_bytes) return fail(audio_bytes.error());
  std::vector<float> samples(audio_bytes->size() / sizeof(float));
  std::memcpy(samples.data(), audio_bytes->data(), samples.size() * sizeof(float));

  auto model = std::make_unique<quenta::SpeechModel>(o.threads);
  auto copy = quenta::ArchiveCopy::of(
      {reinterpret_cast<const std::uint8_t*>(archive_bytes->data()), archive_bytes->size()});
  if (!copy || !model->load(std::move(*copy)) || !model->load_vocabulary()) return fail("cannot load " + o.archive);

  quenta::compute_features(model->front_end, samples.data(), samples.size(), model->features,
                           model->kernels.parallel);
  const auto encoded = quenta::encode(*model);
  const std::int32_t positions = model->encoder_work.length;
  const auto width = static_cast<std::int32_t>(model->header.width);
  std::vector<float> encoder_output(encoded.begin(), encoded.end());
  quenta::prepare_cross_memory(*model, encoder_output, positions);

  std::vector<float> logits, step_logits, attention;
  const auto steps = static_cast<std::int32_t>(o.tokens.size());
  if (steps > 0) {
    if (!quenta::begin_sequences(*model, static_cast<std::int32_t>(model->header.max_positions)))
      return fail("cannot allocate a cache block");
    std::vector<quenta::SequenceState> states(static_cast<std::size_t>(o.batch));
    if (!quenta::bind_sequence(*model, states[0])) return fail("cannot allocate a cache block");
    for (std::size_t b = 1; b < states.size(); ++b)
      if (!quenta::copy_sequence(*model, states[0], states[b], 0)) return fail("cannot allocate a cache block");
    std::vector<quenta::SequenceState*> batch;
    for (auto& s : states) batch.push_back(&s);
    for (std::int32_t p = 0; p < steps; ++p) {
      for (auto& s : states) s.tokens.push_back(o.tokens[static_cast<std::size_t>(p)]);
      if (!quenta::decode_step(*model, batch, p, step_logits, o.attention ? &attention : nullptr))
        return fail("cannot allocate a cache block");
      logits.insert(logits.end(), step_logits.begin(), step_logits.end());
    }
  }

  const std::filesystem::path dir(o.out);
  std::filesystem::create_directories(dir);
  const auto& f = model->features;
  bool ok = write_floats(dir / "features.f32", f.features.data(),
                         static_cast<std::size_t>(f.frame_count) * static_cast<std::size_t>(model->params.mel_bins));
  ok = ok && write_floats(dir / "encoder.f32", encoder_output.data(), encoder_output.size());
  ok = ok && write_floats(dir / "logits.f32", logits.data(), logits.size());
  if (o.attention) ok = ok && write_floats(dir / "attention.f32", attention.data(), attention.size());
  std::ofstream meta(dir / "meta.json");
  meta << "{\"frames\":" << f.frame_count << ",\"mel\":" << model->params.mel_bins << ",\"positions\":" << positions
       << ",\"width\":" << width << ",\"vocab\":" << model->token_embedding.rows << ",\"steps\":" << steps
       << ",\"batch\":" << o.batch << ",\"heads\":" << model->header.heads
       << ",\"layers\":" << model->header.decoder_layers << "}\n";
  if (!ok || !meta) return fail("cannot write to " + o.out);
  return 0;
}
