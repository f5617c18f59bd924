// The single-row product with AVX-512 VNNI: tiles of 16 output features.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/compute/kernels/paths.hpp"
#include "engine/compute/kernels/vnni_group_decoder.hpp"

namespace quenta::detail {
namespace {

// Unsigned levels of one group in the single-row order of its code, as two
// halves of 64 bytes (positions 0-63 and 64-127), with as few instructions
// as each code allows.
template <int Bits>
struct Unpacker;

// Pairs order: the low nibbles are positions 0-63, the high ones 64-127. A
// 16-bit shift by 4 brings each high nibble down; the bits it pulls in from
// the neighbouring byte land in bits 4-7, which the table repeated every 16
// entries ignores.
template <>
struct Unpacker<4> {
  static constexpr int kBytes = 64;
  __m512i table;
  Unpacker(int, const CodeLevels& levels) : table(level_table(levels, kLowBits[4])) {}
  void operator()(const std::uint8_t* codes, __m512i& lo, __m512i& hi) const {
    __m512i c = _mm512_loadu_si512(codes);
    __asm__("" : "+v"(c));  // one load feeding both nibbles, not a second one folded into the shift
    lo = _mm512_permutexvar_epi8(c, table);
    hi = _mm512_permutexvar_epi8(_mm512_srli_epi16(c, 4), table);
  }
};

// Quads order: element 4j + t (bits 2t, 2t + 1 of byte j) at position 32t + j.
// The 32 code bytes twice, the upper copy shifted down by 2 bits: bits 0-1 of
// the two copies are t = 0 and 1 (positions 0-63), bits 4-5 are t = 2 and 3
// (positions 64-127); one table reads bits 0-1 of an index byte, the other
// bits 4-5.
inline constexpr TablePick kMiddleBits = table_pick([](int i) { return (i >> 4) & 3; });

template <>
struct Unpacker<2> {
  static constexpr int kBytes = 32;
  __m512i low_bits, middle_bits;
  Unpacker(int, const CodeLevels& levels)
      : low_bits(level_table(levels, kLowBits[2])), middle_bits(level_table(levels, kMiddleBits)) {}
  void operator()(const std::uint8_t* codes, __m512i& lo, __m512i& hi) const {
    const __m512i c = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
    const __m512i both = _mm512_mask_srli_epi16(c, 0xFFFF0000u, c, 2);
    lo = _mm512_permutexvar_epi8(both, low_bits);
    hi = _mm512_permutexvar_epi8(both, middle_bits);
  }
};

// Natural order: bit e of the 16 code bytes selects element e's level.
template <>
struct Unpacker<1> {
  static constexpr int kBytes = 16;
  __m512i zero, one;
  Unpacker(int, const CodeLevels& levels)
      : zero(_mm512_set1_epi8(static_cast<char>(levels.u8[0]))),
        one(_mm512_set1_epi8(static_cast<char>(levels.u8[1]))) {}
  void operator()(const std::uint8_t* codes, __m512i& lo, __m512i& hi) const {
    __mmask64 k0, k1;
    std::memcpy(&k0, codes, 8);
    std::memcpy(&k1, codes + 8, 8);
    lo = _mm512_mask_blend_epi8(k0, zero, one);
    hi = _mm512_mask_blend_epi8(k1, zero, one);
  }
};

// 3-bit codes straddle bytes: the general decoder.
template <>
struct Unpacker<3> {
  static constexpr int kBytes = 48;
  GroupDecoder decoder;
  Unpacker(int code, const CodeLevels& levels) : decoder(code, levels, RowLayout::pairs) {}
  void operator()(const std::uint8_t* codes, __m512i& lo, __m512i& hi) const { decoder.decode(codes, lo, hi); }
};

// The exact dot of one group: levels are stored +128, and the dot starts from
// the group's lane biases (-128 x the activations each lane meets), so every
// lane holds an exact partial dot of the signed levels.
inline __m512i group_dot(__m512i bias, __m512i lo, __m512i hi, __m512i q_lo, __m512i q_hi) {
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(bias, lo, q_lo), hi, q_hi);
}

// Lane f of the result is the sum of the 16 lanes of v[f].
[[gnu::always_inline]] inline __m512 lane_sums(const __m512 (&v)[16]) {
  __m512 pairs[8], quads[4], halves[2];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)  // per 128-bit lane: a, b, a, b
    pairs[i] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]), _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i)  // per 128-bit lane: features 4i .. 4i + 3
    quads[i] = _mm512_add_ps(_mm512_shuffle_ps(pairs[2 * i], pairs[2 * i + 1], 0x44),
                             _mm512_shuffle_ps(pairs[2 * i], pairs[2 * i + 1], 0xEE));
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i)  // 128-bit lanes: quads 2i, 2i, 2i + 1, 2i + 1
    halves[i] = _mm512_add_ps(_mm512_shuffle_f32x4(quads[2 * i], quads[2 * i + 1], 0x88),
                              _mm512_shuffle_f32x4(quads[2 * i], quads[2 * i + 1], 0xDD));
  return _mm512_add_ps(_mm512_shuffle_f32x4(halves[0], halves[1], 0x88),
                       _mm512_shuffle_f32x4(halves[0], halves[1], 0xDD));
}

// out[j] = sw[j] x sx[j] for j < count, out padded to whole vectors of 16
// (masked loads, but whole stores: masked stores are slow).
inline void combine_scales(const float* sw, const float* sx, int count, float* out) {
  for (int j = 0; j < count; j += 16) {
    const __mmask16 m = count - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (count - j)) - 1u);
    _mm512_store_ps(out + j, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, sw + j), _mm512_maskz_loadu_ps(m, sx + j)));
  }
}

// Groups whose combined scales sit on the stack at once.
constexpr int kScaleChunk = 64;

// Weight scale times activation scale for the 16 features of the tile at n0
// and groups g0 .. g0 + count - 1 (count at most kScaleChunk), computed
// along each feature's contiguous group scales.
inline void combine_tile(const QuantMatrix& w, int n0, const float* sx, int g0, int count,
                         float (*combined)[kScaleChunk]) {
  if (count <= 16) {  // short rows: one vector per feature, the activation scales loaded once
    const __mmask16 m = static_cast<__mmask16>((1u << count) - 1u);
    const __m512 x = _mm512_maskz_loadu_ps(m, sx + g0);
    const float* sw = w.row_scales(n0) + g0;
    const int groups = w.groups();
#pragma GCC unroll 16
    for (int f = 0; f < 16; ++f)
      _mm512_store_ps(combined[f], _mm512_mul_ps(_mm512_maskz_loadu_ps(m, sw + f * groups), x));
    return;
  }
  for (int f = 0; f < 16; ++f) combine_scales(w.row_scales(n0 + f) + g0, sx + g0, count, combined[f]);
}

// Weights from cache: all 16 features advance group by group together, so
// each group's activations are loaded once and 16 independent dot chains
// overlap. Per feature a 16-lane float sum; one lane reduction per tile.
template <int Bits>
void tile_resident(const Unpacker<Bits>& unpack, const QuantMatrix& w, int n0, const QuantizedActivations& a,
                   float level_scale, float* y) {
  constexpr int kBytes = Unpacker<Bits>::kBytes;
  const int groups = w.groups();
  const std::size_t row_bytes = w.row_bytes();
  const std::uint8_t* codes = w.row_codes(n0);
  const std::int8_t* q = a.values.data();
  const std::int32_t* biases = a.lane_bias.data();
  alignas(64) float combined[16][kScaleChunk];
  __m512 acc[16];
#pragma GCC unroll 16
  for (auto& v : acc) v = _mm512_setzero_ps();
  for (int g0 = 0; g0 < groups; g0 += kScaleChunk) {
    const int count = std::min(kScaleChunk, groups - g0);
    combine_tile(w, n0, a.scales.data(), g0, count, combined);
    for (int j = 0; j < count; ++j) {
      const int g = g0 + j;
      const __m512i bias = _mm512_load_si512(biases + 16 * g);
      const __m512i q_lo = _mm512_loadu_si512(q + g * kGroupSize);
      const __m512i q_hi = _mm512_loadu_si512(q + g * kGroupSize + 64);
      // One pointer stepping down the rows: sixteen offsets would not fit
      // in the general registers.
      const std::uint8_t* row = codes + static_cast<std::size_t>(g) * kBytes;
#pragma GCC unroll 16
      for (int f = 0; f < 16; ++f, row += row_bytes) {
        __asm__("" : "+r"(row));
        __m512i lo, hi;
        unpack(row, lo, hi);
        acc[f] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(group_dot(bias, lo, hi, q_lo, q_hi)),
                                 _mm512_set1_ps(combined[f][j]), acc[f]);
      }
    }
  }
  _mm512_storeu_ps(y, _mm512_mul_ps(lane_sums(acc), _mm512_set1_ps(level_scale)));
}

// Weights from memory: each feature's row in order, so the tile (16 whole
// rows, contiguous) is one sequential stream for the hardware prefetcher
// (software prefetching ahead of it measured no faster).
template <int Bits>
void tile_streaming(const Unpacker<Bits>& unpack, const QuantMatrix& w, int n0, const QuantizedActivations& a,
                    float level_scale, float* y) {
  constexpr int kBytes = Unpacker<Bits>::kBytes;
  const int groups = w.groups();
  const std::int8_t* q = a.values.data();
  const float* sx = a.scales.data();
  const std::int32_t* biases = a.lane_bias.data();
  alignas(64) float combined[kScaleChunk];
  __m512 acc[16];
  for (int f = 0; f < 16; ++f) {
    const std::uint8_t* row = w.row_codes(n0 + f);
    __m512 sums[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
    for (int g0 = 0; g0 < groups; g0 += kScaleChunk) {
      const int count = std::min(kScaleChunk, groups - g0);
      combine_scales(w.row_scales(n0 + f) + g0, sx + g0, count, combined);
      // Pointers stepped along the chunk: the loop carries as few
      // instructions per byte streamed as possible, so that the window of
      // instructions in flight reaches far ahead in the stream.
      const std::uint8_t* codes = row + static_cast<std::size_t>(g0) * kBytes;
      const std::int8_t* values = q + g0 * kGroupSize;
      const std::int32_t* bias = biases + 16 * g0;
      const auto step = [&](int j, __m512& sum) {
        __m512i lo, hi;
        unpack(codes + j * kBytes, lo, hi);
        const __m512i dot = group_dot(_mm512_load_si512(bias + 16 * j), lo, hi,
                                      _mm512_loadu_si512(values + j * kGroupSize),
                                      _mm512_loadu_si512(values + j * kGroupSize + 64));
        sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_set1_ps(combined[j]), sum);
      };
      int j = 0;
      for (; j + 2 <= count; j += 2) {
        step(j, sums[0]);
        step(j + 1, sums[1]);
      }
      if (j < count) step(j, sums[0]);
    }
    acc[f] = _mm512_add_ps(sums[0], sums[1]);
  }
  _mm512_storeu_ps(y, _mm512_mul_ps(lane_sums(acc), _mm512_set1_ps(level_scale)));
}

// 2-bit codes from cache, two groups per instruction: the 64 code bytes of
// groups g and g + 1 are one load, and bits 2t, 2t + 1 of every byte give
// element t of each quad, so four lookups yield [group g | group g + 1] for
// t = 0 .. 3. The activations are rearranged to match (PairedActivations), and
// one dot vector then holds group g in lanes 0-7 and group g + 1 in lanes
// 8-15: one conversion and one multiply-add per two groups, with the two
// groups' scales in the two halves of the multiplier.
struct PairedActivations {
  AlignedBuffer<std::int8_t> values;   // pairs x 4 x 64: [g slice t | g + 1 slice t]
  AlignedBuffer<std::int32_t> biases;  // pairs x 16

  void build(const QuantizedActivations& a) {
    const int pairs = a.groups / 2;
    std::int8_t* v = values.reserve(static_cast<std::size_t>(pairs) * 256);
    std::int32_t* b = biases.reserve(static_cast<std::size_t>(pairs) * 16);
    for (int p = 0; p < pairs; ++p) {
      for (int h = 0; h < 2; ++h) {
        const int g = 2 * p + h;
        const std::int8_t* q = a.values.data() + g * kGroupSize;
        for (int t = 0; t < 4; ++t)
          std::memcpy(v + p * 256 + t * 64 + h * 32, q + 32 * t, 32);
        // Lane i of the pair meets the bytes that lanes i and i + 8 of the
        // group meet in the single-group order.
        const std::int32_t* lane = a.lane_bias.data() + 16 * g;
        for (int i = 0; i < 8; ++i) b[p * 16 + 8 * h + i] = lane[i] + lane[i + 8];
      }
    }
  }
};

inline constexpr TablePick kBits23 = table_pick([](int i) { return (i >> 2) & 3; });

// Pairs whose scales sit on the stack at once.
constexpr int kPairChunk = kScaleChunk / 2;

void tile_resident_pairs(const QuantMatrix& w, int n0, const CodeLevels& levels, const QuantizedActivations& a,
                         const PairedActivations& paired, float* y) {
  const __m512i bits01 = level_table(levels, kLowBits[2]);
  const __m512i bits23 = level_table(levels, kBits23);
  const __m512i bits45 = level_table(levels, kMiddleBits);
  const int groups = w.groups();
  const int pairs = groups / 2;
  const std::size_t row_bytes = w.row_bytes();
  const std::uint8_t* codes = w.row_codes(n0);
  alignas(64) float combined[16][kScaleChunk];
  __m512 acc[16];
#pragma GCC unroll 16
  for (auto& v : acc) v = _mm512_setzero_ps();
  for (int p0 = 0; p0 < pairs; p0 += kPairChunk) {
    const int count = std::min(kPairChunk, pairs - p0);
    combine_tile(w, n0, a.scales.data(), 2 * p0, 2 * count, combined);
    for (int j = 0; j < count; ++j) {
      const int p = p0 + j;
      const std::int8_t* q = paired.values.data() + p * 256;
      const __m512i bias = _mm512_load_si512(paired.biases.data() + 16 * p);
      const __m512i q0 = _mm512_load_si512(q), q1 = _mm512_load_si512(q + 64);
      const __m512i q2 = _mm512_load_si512(q + 128), q3 = _mm512_load_si512(q + 192);
      const std::uint8_t* row = codes + static_cast<std::size_t>(p) * 64;
#pragma GCC unroll 16
      for (int f = 0; f < 16; ++f, row += row_bytes) {
        __asm__("" : "+r"(row));
        const __m512i c = _mm512_loadu_si512(row);
        __m512i dot = _mm512_dpbusd_epi32(bias, _mm512_permutexvar_epi8(c, bits01), q0);
        dot = _mm512_dpbusd_epi32(dot, _mm512_permutexvar_epi8(c, bits23), q1);
        dot = _mm512_dpbusd_epi32(dot, _mm512_permutexvar_epi8(c, bits45), q2);
        dot = _mm512_dpbusd_epi32(dot, _mm512_permutexvar_epi8(_mm512_srli_epi16(c, 2), bits45), q3);
        const __m512 halves = _mm512_insertf32x8(_mm512_set1_ps(combined[f][2 * j]),
                                                 _mm256_set1_ps(combined[f][2 * j + 1]), 1);
        acc[f] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), halves, acc[f]);
      }
    }
  }
  if (groups % 2 != 0) {  // the last group alone
    const Unpacker<2> unpack(w.code, levels);
    const int g = groups - 1;
    const __m512i bias = _mm512_load_si512(a.lane_bias.data() + 16 * g);
    const __m512i q_lo = _mm512_loadu_si512(a.values.data() + g * kGroupSize);
    const __m512i q_hi = _mm512_loadu_si512(a.values.data() + g * kGroupSize + 64);
    for (int f = 0; f < 16; ++f) {
      __m512i lo, hi;
      unpack(codes + f * row_bytes + static_cast<std::size_t>(g) * 32, lo, hi);
      const float scale = w.row_scales(n0 + f)[g] * a.scales.data()[g];
      acc[f] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(group_dot(bias, lo, hi, q_lo, q_hi)), _mm512_set1_ps(scale), acc[f]);
    }
  }
  _mm512_storeu_ps(y, _mm512_mul_ps(lane_sums(acc), _mm512_set1_ps(levels.scale)));
}

// Matrices beyond this many bytes of codes are read from memory.
constexpr std::size_t kStreamingBytes = std::size_t{8} << 20;

template <int Bits>
void tiles(const QuantMatrix& w, int n_begin, int n_end, const CodeLevels& levels, const QuantizedActivations& a,
           float* y) {
  const Unpacker<Bits> unpack(w.code, levels);
  const bool streaming = static_cast<std::size_t>(w.rows) * w.row_bytes() > kStreamingBytes;
  if constexpr (Bits == 2) {
    if (!streaming) {
      thread_local PairedActivations paired;
      paired.build(a);
      for (int n0 = n_begin; n0 < n_end; n0 += 16) tile_resident_pairs(w, n0, levels, a, paired, y + n0);
      return;
    }
  }
  for (int n0 = n_begin; n0 < n_end; n0 += 16) {
    if (streaming) {
      tile_streaming<Bits>(unpack, w, n0, a, levels.scale, y + n0);
    } else {
      tile_resident<Bits>(unpack, w, n0, a, levels.scale, y + n0);
    }
  }
}

}  // namespace

void tiles16_vnni(const QuantMatrix& w, int n_begin, int n_end, const CodeLevels& levels,
                  const QuantizedActivations& a, float* y) {
  switch (w.bits()) {
    case 4: tiles<4>(w, n_begin, n_end, levels, a, y); break;
    case 3: tiles<3>(w, n_begin, n_end, levels, a, y); break;
    case 2: tiles<2>(w, n_begin, n_end, levels, a, y); break;
    default: tiles<1>(w, n_begin, n_end, levels, a, y); break;
  }
}

}  // namespace quenta::detail
