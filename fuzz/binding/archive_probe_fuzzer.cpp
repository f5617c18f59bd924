// Arbitrary bytes handed over as an archive: the kind check reads a directory
// whose counts and offsets come from the bytes, and must stay inside them.
#include <cstdint>
#include <span>
#include <vector>

#include "binding/archive_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy, so that reads past the end hit the sanitizer's redzone.
  const std::vector<std::uint8_t> archive(data, data + size);
  (void)lirra::archive_kind(archive);
  (void)lirra::archive_fingerprint(archive);
  return 0;
}
