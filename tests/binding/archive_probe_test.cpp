/*
 * Pins archive_fingerprint to fixed values and checks which model kind or error archive_kind gives
 * for small archives built in memory. The archives come from the test_archives helpers, with entry
 * fields altered case by case, and run through one table-driven loop.
 */
#include "binding/archive_probe.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "tests/binding/test_archives.hpp"

namespace lirra {
namespace {

using test_archives::archive;
using test_archives::Entry;

// Fills in 1, 2, 3 and so on, so for the short lengths used here no two bytes are equal and none
// is zero.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

TEST(ArchiveFingerprint, KnownValues) {
  // Worked out independently of this code.
  EXPECT_EQ(archive_fingerprint({}), 0xcbf29ce484222325ULL);
  const std::uint8_t a[] = {'a'};
  EXPECT_EQ(archive_fingerprint(a), 0xaf63dd4c8601ee3fULL);
  EXPECT_EQ(archive_fingerprint(counting(8)), 0x1b77592cb84b5dc4ULL);   // one word
  EXPECT_EQ(archive_fingerprint(counting(11)), 0xbbc5e94b63a4148bULL);  // word + 3 bytes
}

TEST(ArchiveFingerprint, SeesLengthAndEveryByte) {
  // Both inputs hold nothing but zeros, so their length is the only difference the fingerprint can
  // pick up.
  EXPECT_NE(archive_fingerprint(std::vector<std::uint8_t>(8, 0)),
            archive_fingerprint(std::vector<std::uint8_t>(16, 0)));
  // 21 bytes are two 8-byte words and a tail of 5, so the changed last byte lies in the tail.
  auto bytes = counting(21);
  const auto before = archive_fingerprint(bytes);
  bytes.back() ^= 1;
  EXPECT_NE(archive_fingerprint(bytes), before);
}

struct KindCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::optional<ModelKind> kind;  // nothing: UnsupportedWeights(0x05E12A84)
};

// Overwrites the 32-bit entry count at byte 4 and leaves the rest alone, so the directory can
// claim more entries than the bytes hold.
std::vector<std::uint8_t> with_directory_count(std::uint32_t entries) {
  auto bytes = test_archives::lirra();
  test_archives::put32(bytes, 4, entries);
  return bytes;
}

TEST(ArchiveKind, SpeechMarkerScan) {
  const auto lirra = test_archives::lirra();
  // A default Entry is the speech marker, and the scan must go on past entries that do not match.
  // At size - 52 the marker's 52 bytes fit exactly, while size - 51 runs one byte past the end and
  // is an error. Adding 52 to the largest offset, max - 10, wraps round to 41, which a plain sum
  // would accept.
  const std::vector<KindCase> cases = {
      {"speech marker", lirra, ModelKind::Lirra},
      {"no marker", test_archives::brannic(), ModelKind::Brannic},
      {"no entries", archive({}), ModelKind::Brannic},
      {"marker second", archive({Entry{.dim0 = 12}, Entry{}}), ModelKind::Lirra},
      {"other sample rate", archive({Entry{.tenth = 8000.0f}}), ModelKind::Brannic},
      {"other rate, then marker", archive({Entry{.tenth = 8000.0f}, Entry{}}), ModelKind::Lirra},
      {"wrong size is no candidate", archive({Entry{.size = 56}}), ModelKind::Brannic},
      {"rank 2 is no candidate", archive({Entry{.rank = 2}}), ModelKind::Brannic},
      {"11 bytes", std::vector<std::uint8_t>(lirra.begin(), lirra.begin() + 11), std::nullopt},
      {"wrong tag", archive({Entry{}}, 0, 0x05E12A83), std::nullopt},
      {"directory past the end", with_directory_count(1000), std::nullopt},
      {"marker data past the end", archive({Entry{.offset = lirra.size() - 51}}), std::nullopt},
      {"marker data ends at the end", archive({Entry{.offset = lirra.size() - 52}}),
       ModelKind::Brannic},
      {"marker offset overflows",
       archive({Entry{.offset = std::numeric_limits<std::uint64_t>::max() - 10}}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto kind = archive_kind(c.bytes);
    if (c.kind) {
      // ASSERT leaves the test at once, so a missing kind is not dereferenced below.
      ASSERT_TRUE(kind) << c.name << ": " << kind.error().display();
      EXPECT_EQ(*kind, *c.kind) << c.name;
    } else {
      ASSERT_FALSE(kind) << c.name;
      ASSERT_TRUE(kind.error().is<errors::UnsupportedWeights>()) << c.name;
      // The case built with 0x05E12A83 expects this same tag, so the error does not report the tag
      // found in the bytes.
      EXPECT_EQ(kind.error().as<errors::UnsupportedWeights>().tag, 0x05E12A84u) << c.name;
    }
  }
}

}  // namespace
}  // namespace lirra
