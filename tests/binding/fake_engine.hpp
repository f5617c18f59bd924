#pragma once

// A stand-in for the engine's four entry points, for tests that need answers
// the real engine cannot give on demand (a response of a given length, a
// failure without a reason). Tests script it and read back what it was given.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace fake_engine {

struct Script {
  std::int32_t load_status = 0;         // brannic_load's result
  std::int32_t models_after_load = 2;   // brannic_loaded_models after a good load
  std::int32_t transcribe_result = 0;   // brannic_transcribe's result
  std::string response = "{}";         // what transcribe writes (cut to the buffer)
  std::string last_error = {};          // set by a failing call
};

struct Seen {
  bool samples_null = false;
  int load_calls = 0;
  int transcribe_calls = 0;
  std::int32_t sample_count = -1;
  std::optional<std::string> language;  // nothing for a null pointer
  std::optional<std::string> keywords;
  std::int32_t word_flag = -1;
  std::int32_t output_size = -1;
};

// Resets the script and the record; the loaded models go back to none.
void reset(Script script = {});
const Seen& seen();

// Largest number of threads seen inside the engine at once.
int max_concurrent_calls();

}  // namespace fake_engine
