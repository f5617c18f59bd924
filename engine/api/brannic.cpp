// The engine's four entry points and its process-global state: the two model
// slots and the last-error string. Callers serialise every call.
#include "engine/brannic.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "engine/api/envelope.hpp"
#include "engine/api/transcribe.hpp"
#include "engine/archive/archive.hpp"
#include "engine/model/archive_copy.hpp"
#include "engine/model/language_model.hpp"
#include "engine/model/speech_model.hpp"
#include "engine/thread_pool/pool_sizing.hpp"

namespace {

// Thirty seconds at 16 kHz: 30 * 16000 = 480000 samples. A clip of exactly this length is still
// accepted.
constexpr std::int32_t kMaxSamples = 480000;

// One model of each kind can be held at once. A null slot means that kind is not loaded.
std::unique_ptr<quenta::SpeechModel> speech_slot;
std::unique_ptr<quenta::LanguageModel> language_slot;
// brannic_last_error hands out a pointer into this string, so a caller must copy the text before
// the next load or transcribe call, which clears or replaces it.
std::string last_error;

// Returns -1 so that an entry point can record its message and fail in one return statement.
std::int32_t fail(std::string_view message) {
  last_error.assign(message);
  return -1;
}

// Builds a model of either kind from a private copy of the archive. A worker
// thread that cannot start (std::system_error), or memory that runs out,
// fails the load like a damaged archive: nothing may cross the C boundary.
template <typename Model, typename Finish>
std::unique_ptr<Model> build_model(const std::uint8_t* bytes, std::size_t size, Finish finish) {
  try {
    auto model = std::make_unique<Model>(quenta::pool_thread_count());
    auto copy = quenta::ArchiveCopy::of({bytes, size});
    // The order matters: load consumes the copy, and finish, which reads the vocabulary of a
    // speech model, runs only on a model that has loaded.
    if (!copy || !model->load(std::move(*copy)) || !finish(*model)) return nullptr;
    return model;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

int32_t brannic_load(const uint8_t* bytes, int64_t size) {
  last_error.clear();
  // Negative sizes must be turned down before the cast to size_t. The limit of 12 is only a cheap
  // first test, as parse_archive asks for the full 196-byte header.
  if (bytes == nullptr || size < 12) return fail("invalid .qent model");
  const auto length = static_cast<std::size_t>(size);
  // This parse only picks the slot. Its entries point into the caller's buffer, while build_model
  // works from its own copy.
  const auto archive = quenta::parse_archive({bytes, length});
  if (!archive) return fail("invalid .qent model");

  if (quenta::is_speech_archive(*archive)) {
    // The old model is released before the new one is built, so the two never occupy memory
    // together. The price is that a failed build leaves this slot empty, whereas an archive
    // rejected by the parse above leaves both slots as they were.
    speech_slot.reset();
    speech_slot = build_model<quenta::SpeechModel>(bytes, length,
                                                   [](quenta::SpeechModel& m) { return m.load_vocabulary(); });
    return speech_slot ? 0 : fail("failed to load .qent speech model");
  }
  language_slot.reset();
  language_slot = build_model<quenta::LanguageModel>(bytes, length, [](quenta::LanguageModel&) { return true; });
  return language_slot ? 0 : fail("failed to load .qent model");
}

int32_t brannic_transcribe(const float* samples, int32_t sample_count, const char* language, const char* keywords,
                           int32_t word_timestamps, uint8_t* output, int32_t output_size) {
  last_error.clear();
  if (!speech_slot) return fail("no speech model loaded; pass a Lirra .qent to brannic_load");
  if (samples == nullptr || sample_count < 0) return fail("invalid audio");
  if (sample_count > kMaxSamples) return fail("audio limit is 30 s");
  if (output == nullptr || output_size < 1) return fail("no output buffer");

  quenta::SpeechModel& model = *speech_slot;
  std::int32_t language_index = -1;
  // The index stays -1 for null or "". Otherwise the text must match an entry of the model's list
  // exactly.
  if (language != nullptr && language[0] != '\0') {
    const auto found = std::ranges::find(model.languages, std::string_view(language));
    if (found == model.languages.end()) return fail(std::string("unknown language ") + language);
    language_index = static_cast<std::int32_t>(found - model.languages.begin());
  }

  const std::string_view keyword_text = keywords != nullptr ? keywords : "";
  std::expected<quenta::TranscribeRun, std::string> run;
  try {
    run = quenta::run_transcription(model, samples, static_cast<std::size_t>(sample_count), language_index,
                                    keyword_text, word_timestamps != 0);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come first to keep its own
    // message.
    return fail("out of memory");
  } catch (const std::exception&) {
    return fail("transcription failed");
  }
  if (!run) return fail(run.error());

  const quenta::TranscribeResult& result = run->result;
  // A run that never decoded reports 0.0 seconds, and the guard gives it a rate of 0.0 instead of
  // dividing by zero.
  const double decode_tps =
      result.decode_seconds > 0.0 ? static_cast<double>(result.steps) / result.decode_seconds : 0.0;
  const std::string_view code =
      result.language >= 0 && static_cast<std::size_t>(result.language) < model.languages.size()
          ? std::string_view(model.languages[static_cast<std::size_t>(result.language)])
          : std::string_view();
  std::optional<std::span<const quenta::WordTiming>> words;
  // When timestamps are requested but no words were found, the span is present and empty, so the
  // envelope has an empty list instead of no "words" field.
  if (word_timestamps != 0) words = std::span<const quenta::WordTiming>(result.words);
  const std::string envelope =
      quenta::write_envelope(model.tokenizer.detokenize(result.tokens), code, words, run->ttft_ms, decode_tps);

  // One byte is kept for the terminator: an output_size of 10 takes at most 9 envelope bytes, and
  // a size of 1 takes none. The return value counts tokens, not bytes.
  const std::size_t copied = std::min(envelope.size(), static_cast<std::size_t>(output_size) - 1);
  std::memcpy(output, envelope.data(), copied);
  output[copied] = 0;
  return static_cast<int32_t>(result.tokens.size());
}

const char* brannic_last_error(void) { return last_error.c_str(); }

int32_t brannic_loaded_models(void) { return (language_slot ? 1 : 0) | (speech_slot ? 2 : 0); }

}  // extern "C"
