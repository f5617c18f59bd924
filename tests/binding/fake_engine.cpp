#include "tests/binding/fake_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/brannic.h"

namespace fake_engine {
namespace {

// Plain globals like the real engine's: callers must serialise every call.
Script g_script;
Seen g_seen;
std::string g_last_error;
std::int32_t g_models = 0;
std::atomic<int> g_inside{0};
std::atomic<int> g_max_inside{0};

// Counts threads inside the engine; lingers a little so overlaps show.
struct Inside {
  Inside() {
    const int now = ++g_inside;
    int max = g_max_inside.load();
    // A failed exchange reloads `max`, so the loop ends once this count is stored or another
    // thread has stored one at least as large.
    while (now > max && !g_max_inside.compare_exchange_weak(max, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ~Inside() { --g_inside; }
};

}  // namespace

void reset(Script script) {
  g_script = std::move(script);
  g_seen = {};
  g_last_error.clear();
  g_models = 0;
  g_max_inside = 0;
}

const Seen& seen() { return g_seen; }
int max_concurrent_calls() { return g_max_inside.load(); }

}  // namespace fake_engine

using namespace fake_engine;

extern "C" {

int32_t brannic_load(const uint8_t*, int64_t) {
  Inside inside;
  ++g_seen.load_calls;
  g_last_error.clear();
  // A failed load leaves g_models as it was.
  if (g_script.load_status < 0) {
    g_last_error = g_script.last_error;
    return g_script.load_status;
  }
  g_models = g_script.models_after_load;
  return g_script.load_status;
}

int32_t brannic_transcribe(const float* samples, int32_t sample_count, const char* language,
                           const char* keywords, int32_t word_timestamps, uint8_t* output,
                           int32_t output_size) {
  Inside inside;
  ++g_seen.transcribe_calls;
  g_seen.sample_count = sample_count;
  g_seen.samples_null = samples == nullptr;
  g_seen.language = language ? std::optional<std::string>(language) : std::nullopt;
  g_seen.keywords = keywords ? std::optional<std::string>(keywords) : std::nullopt;
  g_seen.word_flag = word_timestamps;
  g_seen.output_size = output_size;
  g_last_error.clear();
  if (g_script.transcribe_result < 0) {
    g_last_error = g_script.last_error;
    return g_script.transcribe_result;
  }
  const auto n = std::min<std::size_t>(g_script.response.size(), output_size - 1);
  std::memcpy(output, g_script.response.data(), n);
  output[n] = 0;
  return g_script.transcribe_result;
}

// The pointer refers to g_last_error, so it holds only until a later load, transcription or reset
// changes that string.
const char* brannic_last_error(void) { return g_last_error.c_str(); }

int32_t brannic_loaded_models(void) {
  Inside inside;
  return g_models;
}

}  // extern "C"
