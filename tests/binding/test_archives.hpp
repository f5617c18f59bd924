#pragma once

// Small weight archives with just enough structure for the binding's checks:
// the tag, the two counts, the codebook block and a tensor directory,
// optionally holding the speech marker (13 floats, the tenth 16000).

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_archives {

struct Entry {
  std::uint8_t kind = 2;
  std::uint8_t rank = 1;
  std::uint32_t dim0 = 13;
  std::uint64_t offset = 0;  // 0: placed after the directory
  std::uint64_t size = 52;
  float tenth = 16000.0f;    // the value at data offset 36
};

inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An archive whose directory holds the given entries; each entry's 52 data
// bytes follow the directory unless the entry names its own offset. salt
// changes one padding byte so archives of equal shape differ.
inline std::vector<std::uint8_t> archive(const std::vector<Entry>& entries, std::uint8_t salt = 0,
                                         std::uint32_t tag = 0x05E12A84) {
  const std::size_t directory = 196 + 4 * 28;
  std::size_t data = directory + 44 * entries.size();
  std::vector<std::uint8_t> b(data + 52 * entries.size() + 1, 0);
  put32(b, 0, tag);
  put32(b, 4, static_cast<std::uint32_t>(entries.size()));
  put32(b, 8, 28);
  b.back() = salt;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::size_t at = directory + 44 * i;
    const std::uint64_t offset = e.offset != 0 ? e.offset : data;
    b[at] = e.kind;
    b[at + 1] = e.rank;
    put32(b, at + 4, e.dim0);
    put64(b, at + 20, offset);
    put64(b, at + 28, e.size);
    if (e.offset == 0) {
      std::uint32_t bits;
      std::memcpy(&bits, &e.tenth, 4);
      put32(b, data + 36, bits);
      data += 52;
    }
  }
  return b;
}

// A Lirra (speech) archive and a Brannic (language model) archive.
inline std::vector<std::uint8_t> lirra(std::uint8_t salt = 0) { return archive({Entry{}}, salt); }
inline std::vector<std::uint8_t> brannic(std::uint8_t salt = 0) {
  return archive({Entry{.kind = 1, .size = 26}}, salt);
}

}  // namespace test_archives
