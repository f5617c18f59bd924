/*
 * Identifies an archive from its raw bytes, without building tensors. archive_fingerprint hashes
 * all of it, while archive_kind walks the tensor directory looking for one marker. The integer
 * readers do no bounds checks, so archive_kind establishes that the header, the directory and the
 * marker's data lie inside the span before reading them.
 */
#include "binding/archive_probe.hpp"

#include <bit>
#include <cstring>

namespace lirra {

namespace {

static_assert(std::endian::native == std::endian::little, "archives are read in place");

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

constexpr std::uint64_t kHeaderSize = 196;
constexpr std::uint64_t kEntrySize = 44;
constexpr std::uint32_t kSampleRateBits = 0x467A0000;  // 16000.0f

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::uint32_t value = 0;
  // Goes from the highest byte down, so the bytes 01 02 00 00 give 0x0201. The caller guarantees
  // that four bytes exist at offset.
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return std::uint64_t{u32_at(bytes, offset)} | std::uint64_t{u32_at(bytes, offset + 4)} << 32;
}

std::unexpected<Error> malformed() {
  return std::unexpected(Error(errors::UnsupportedWeights{kArchiveTag}));
}

}  // namespace

std::uint64_t archive_fingerprint(std::span<const std::uint8_t> archive) {
  std::uint64_t value = kFnvOffsetBasis ^ archive.size();
  const std::size_t words = archive.size() / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because the span need not be aligned to
    // eight bytes.
    std::memcpy(&word, archive.data() + 8 * i, 8);
    value = (value ^ word) * kFnvPrime;
  }
  // For 20 bytes, two words are hashed above and bytes 16 to 19 one at a time here.
  for (std::size_t i = 8 * words; i < archive.size(); ++i) value = (value ^ archive[i]) * kFnvPrime;
  return value;
}

std::expected<ModelKind, Error> archive_kind(std::span<const std::uint8_t> archive) {
  const std::uint64_t size = archive.size();
  if (size < 12 || u32_at(archive, 0) != kArchiveTag) return malformed();
  const std::uint64_t entries = u32_at(archive, 4);
  const std::uint64_t codebook_words = u32_at(archive, 8);
  const std::uint64_t directory = kHeaderSize + 4 * codebook_words;
  // Both counts are 32-bit values widened to 64 bits, so this sum cannot overflow however large
  // they are.
  if (directory + kEntrySize * entries > size) return malformed();

  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = directory + kEntrySize * i;
    const bool candidate = archive[entry] == 2 && archive[entry + 1] == 1 &&
                           u32_at(archive, entry + 4) == 13 && u64_at(archive, entry + 28) == 52;
    if (!candidate) continue;
    const std::uint64_t data = u64_at(archive, entry + 20);
    // Testing data > size first keeps the subtraction from wrapping. Writing data + 52 > size
    // instead could wrap for a huge offset and pass.
    if (data > size || size - data < 52) return malformed();
    // Nine floats of four bytes precede the tenth value, hence offset 36. A candidate with another
    // value there is passed over and the search goes on.
    if (u32_at(archive, data + 36) == kSampleRateBits) return ModelKind::Lirra;
  }
  // An archive without the marker is not an error here; it counts as the other model.
  return ModelKind::Brannic;
}

}  // namespace lirra
