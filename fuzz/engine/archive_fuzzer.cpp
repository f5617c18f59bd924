// Parses arbitrary bytes as a weight archive; the parser must never read
// outside them, and every entry it accepts must lie inside them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/archive/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto archive = quenta::parse_archive({data, size});
  if (!archive) return 0;
  for (const quenta::TensorEntry& e : archive->entries) {
    if (e.data < data || e.offset > size || e.size > size - e.offset) std::abort();
  }
  (void)quenta::is_speech_archive(*archive);
  (void)quenta::first_raw_entry(archive->entries);
  return 0;
}
