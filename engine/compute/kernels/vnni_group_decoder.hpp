#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/level_tables.hpp"

// Only for files compiled with AVX-512 VBMI and VNNI.
namespace quenta::detail {

// Unsigned levels of one group of any code in any single-row order, as two
// halves of 64 bytes: a byte permute brings the code bytes that the 8
// positions of each 64-bit lane need into that lane, vpmultishiftqb moves
// each element's bits to the bottom of its byte, and the table lookup
// ignores the bits above.
struct DecoderIndex {
  alignas(64) std::uint8_t gather[2][64];
  alignas(64) std::uint8_t shifts[2][64];
};

constexpr DecoderIndex decoder_index(int b, RowLayout layout) {
  DecoderIndex d{};
  int element_at[kGroupSize] = {};
  for (int e = 0; e < kGroupSize; ++e) element_at[position_of(layout, e)] = e;
  for (int half = 0; half < 2; ++half) {
    for (int lane = 0; lane < 8; ++lane) {
      int first_bit = 1 << 30;
      for (int i = 0; i < 8; ++i) first_bit = std::min(first_bit, b * element_at[64 * half + 8 * lane + i]);
      const int base = first_bit / 8;
      for (int i = 0; i < 8; ++i) {
        d.gather[half][8 * lane + i] = static_cast<std::uint8_t>(std::min(63, base + i));
        d.shifts[half][8 * lane + i] = static_cast<std::uint8_t>(b * element_at[64 * half + 8 * lane + i] - 8 * base);
      }
    }
  }
  return d;
}

// Indexed by bits per code (1 to 4) and layout.
inline constexpr DecoderIndex kDecoderIndex[5][3] = {
    {},
    {decoder_index(1, RowLayout::natural), decoder_index(1, RowLayout::pairs), decoder_index(1, RowLayout::quads)},
    {decoder_index(2, RowLayout::natural), decoder_index(2, RowLayout::pairs), decoder_index(2, RowLayout::quads)},
    {decoder_index(3, RowLayout::natural), decoder_index(3, RowLayout::pairs), decoder_index(3, RowLayout::quads)},
    {decoder_index(4, RowLayout::natural), decoder_index(4, RowLayout::pairs), decoder_index(4, RowLayout::quads)},
};

// A 64-byte level table for vpermb: entry i is the unsigned level of code
// pick[i]. An index byte only contributes its low 6 bits, so a table can be
// built to ignore the bits of neighbouring codes.
struct TablePick {
  alignas(64) std::uint8_t code[64];
};

template <class Pick>
constexpr TablePick table_pick(Pick pick) {
  TablePick t{};
  for (int i = 0; i < 64; ++i) t.code[i] = static_cast<std::uint8_t>(pick(i));
  return t;
}

inline __m512i level_table(const CodeLevels& levels, const TablePick& pick) {
  const __m512i sixteen = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels.u8.data())));
  return _mm512_permutexvar_epi8(_mm512_load_si512(pick.code), sixteen);
}

// Entry i is the level of code i mod 2^b.
inline constexpr TablePick kLowBits[5] = {
    {}, table_pick([](int i) { return i & 1; }), table_pick([](int i) { return i & 3; }),
    table_pick([](int i) { return i & 7; }), table_pick([](int i) { return i & 15; })};

struct GroupDecoder {
  __m512i table;
  __m512i gather[2], shifts[2];
  __mmask64 load_mask;

  GroupDecoder(int code, const CodeLevels& levels, RowLayout layout) {
    const int b = code_bits(code);
    table = level_table(levels, kLowBits[b]);
    const DecoderIndex& index = kDecoderIndex[b][static_cast<int>(layout)];
    for (int half = 0; half < 2; ++half) {
      gather[half] = _mm512_load_si512(index.gather[half]);
      shifts[half] = _mm512_load_si512(index.shifts[half]);
    }
    const int bytes = code_group_bytes(code);
    load_mask = bytes >= 64 ? ~__mmask64{0} : ((__mmask64{1} << bytes) - 1);
  }

  void decode(const std::uint8_t* codes, __m512i& lo, __m512i& hi) const {
    const __m512i c = _mm512_maskz_loadu_epi8(load_mask, codes);
    lo = _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(shifts[0], _mm512_permutexvar_epi8(gather[0], c)), table);
    hi = _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(shifts[1], _mm512_permutexvar_epi8(gather[1], c)), table);
  }
};

}  // namespace quenta::detail
