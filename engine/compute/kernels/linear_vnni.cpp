#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

// The 16 unsigned levels repeated over 64 bytes, so vpermb can index with
// bytes whose bits 4 and 5 are left over from a neighbouring code.
inline __m512i unsigned_table(const CodeLevels& levels) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels.u8.data())));
}

inline __m512i two_bit_table(const CodeLevels& levels) {
  std::uint8_t t[16];
  for (int i = 0; i < 16; ++i) t[i] = levels.u8[i & 3];
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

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
constexpr DecoderIndex kDecoderIndex[5][3] = {
    {},
    {decoder_index(1, RowLayout::natural), decoder_index(1, RowLayout::pairs), decoder_index(1, RowLayout::quads)},
    {decoder_index(2, RowLayout::natural), decoder_index(2, RowLayout::pairs), decoder_index(2, RowLayout::quads)},
    {decoder_index(3, RowLayout::natural), decoder_index(3, RowLayout::pairs), decoder_index(3, RowLayout::quads)},
    {decoder_index(4, RowLayout::natural), decoder_index(4, RowLayout::pairs), decoder_index(4, RowLayout::quads)},
};

struct GroupDecoder {
  __m512i table;
  __m512i gather[2], shifts[2];
  __mmask64 load_mask;

  GroupDecoder(int code, const CodeLevels& levels, RowLayout layout) {
    const int b = code_bits(code);
    alignas(64) std::uint8_t t[64];
    for (int j = 0; j < 64; ++j) t[j] = levels.u8[j & ((1 << b) - 1)];
    table = _mm512_load_si512(t);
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

// Unsigned levels of one group in the single-row order of its code, as two
// halves of 64 bytes (positions 0-63 and 64-127).
template <int Bits>
inline void unpack_group(const std::uint8_t* codes, __m512i table, const CodeLevels& levels,
                         const GroupDecoder& any, __m512i& lo, __m512i& hi) {
  if constexpr (Bits == 3) {
    any.decode(codes, lo, hi);
  } else if constexpr (Bits == 4) {
    __m512i c = _mm512_loadu_si512(codes);
    __asm__("" : "+v"(c));  // one load feeding both nibbles, not a second one folded into the shift
    lo = _mm512_permutexvar_epi8(c, table);
    hi = _mm512_permutexvar_epi8(_mm512_srli_epi16(c, 4), table);
  } else if constexpr (Bits == 2) {
    // 32 bytes, element 4j + t at position 32t + j: each 256-bit half of the
    // doubled bytes shifted by its own 2t.
    const __m512i c = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
    lo = _mm512_permutexvar_epi8(_mm512_srlv_epi16(c, _mm512_setr_epi64(0, 0, 0, 0, 0x0002000200020002LL,
                                                                         0x0002000200020002LL, 0x0002000200020002LL,
                                                                         0x0002000200020002LL)), table);
    hi = _mm512_permutexvar_epi8(
        _mm512_srlv_epi16(c, _mm512_setr_epi64(0x0004000400040004LL, 0x0004000400040004LL, 0x0004000400040004LL,
                                               0x0004000400040004LL, 0x0006000600060006LL, 0x0006000600060006LL,
                                               0x0006000600060006LL, 0x0006000600060006LL)),
        table);
  } else {
    __mmask64 k0, k1;
    std::memcpy(&k0, codes, 8);
    std::memcpy(&k1, codes + 8, 8);
    const __m512i zero = _mm512_set1_epi8(static_cast<char>(levels.u8[0]));
    const __m512i one = _mm512_set1_epi8(static_cast<char>(levels.u8[1]));
    lo = _mm512_mask_blend_epi8(k0, zero, one);
    hi = _mm512_mask_blend_epi8(k1, zero, one);
  }
}

inline float hsum(__m512 v) { return _mm512_reduce_add_ps(v); }

// The lane sums of four vectors at once.
inline __m128 hsum4(__m512 a, __m512 b, __m512 c, __m512 d) {
  const __m512 ab = _mm512_add_ps(_mm512_unpacklo_ps(a, b), _mm512_unpackhi_ps(a, b));
  const __m512 cd = _mm512_add_ps(_mm512_unpacklo_ps(c, d), _mm512_unpackhi_ps(c, d));
  // per 128-bit lane: a, b, c, d partial sums
  __m512 s = _mm512_add_ps(_mm512_shuffle_ps(ab, cd, 0x44), _mm512_shuffle_ps(ab, cd, 0xEE));
  s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, 0x4E));
  s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, 0xB1));
  return _mm512_castps512_ps128(s);
}


template <int Bits, int Block>
void tile16(const QuantMatrix& w, int n0, const CodeLevels& levels, const QuantizedActivations& a, float* y) {
  const __m512i table = Bits == 2 ? two_bit_table(levels) : unsigned_table(levels);
  const GroupDecoder any(w.code, levels, RowLayout::pairs);  // 3-bit codes
  const int groups = w.groups();
  const std::size_t row_bytes = w.row_bytes();
  constexpr int kBytes = Bits * kGroupSize / 8;
  const std::uint8_t* codes = w.row_codes(n0);
  // Weight scale times activation scale of every (feature, group) of the
  // tile, computed along the contiguous group scales of each feature.
  // On the stack up to 256 groups (32768 columns); no thread-local lookups
  // in a function called once per tile.
  constexpr int kStackGroups = 256;
  alignas(64) float stack_combined[16 * kStackGroups];
  std::vector<float> heap_combined(groups > kStackGroups ? static_cast<std::size_t>(16) * groups : 0);
  float* combined = groups > kStackGroups ? heap_combined.data() : stack_combined;
  for (int i = 0; i < 16; ++i) {
    const float* scales = w.row_scales(n0 + i);
    for (int g = 0; g < groups; g += 16) {
      const __mmask16 m = groups - g >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (groups - g)) - 1u);
      _mm512_mask_storeu_ps(combined + i * groups + g, m,
                            _mm512_mul_ps(_mm512_maskz_loadu_ps(m, scales + g), _mm512_maskz_loadu_ps(m, a.scales.data() + g)));
    }
  }
  const std::int8_t* q = a.values.data();
  // Levels are stored +128; each dot starts from the lane biases of its
  // group, so every lane holds an exact partial dot of the signed levels.
  const std::int32_t* biases = a.lane_bias.data();
  // Block features at a time, each feature's codes read in order: blocks of
  // four share the activation loads (cache-resident weights); single
  // features keep one sequential stream (weights from memory).
  for (int i = 0; i < 16; i += Block) {
    __m512 acc[Block][2];
    for (auto& pair : acc) pair[0] = pair[1] = _mm512_setzero_ps();
    const auto step = [&](int g, int parity) {
      const __m512i bias = _mm512_load_si512(biases + 16 * g);
      const __m512i q_lo = _mm512_loadu_si512(q + g * kGroupSize);
      const __m512i q_hi = _mm512_loadu_si512(q + g * kGroupSize + 64);
      for (int r = 0; r < Block; ++r) {
        __m512i lo, hi;
        unpack_group<Bits>(codes + (i + r) * row_bytes + static_cast<std::size_t>(g) * kBytes, table, levels, any, lo,
                           hi);
        const __m512i dot = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(bias, lo, q_lo), hi, q_hi);
        acc[r][parity] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_set1_ps(combined[(i + r) * groups + g]),
                                         acc[r][parity]);
      }
    };
    int g = 0;
    for (; g + 2 <= groups; g += 2) {
      step(g, 0);
      step(g + 1, 1);
    }
    if (g < groups) step(g, 0);
    if constexpr (Block == 4) {
      const __m128 totals = hsum4(_mm512_add_ps(acc[0][0], acc[0][1]), _mm512_add_ps(acc[1][0], acc[1][1]),
                                  _mm512_add_ps(acc[2][0], acc[2][1]), _mm512_add_ps(acc[3][0], acc[3][1]));
      _mm_storeu_ps(y + i, _mm_mul_ps(totals, _mm_set1_ps(levels.scale)));
    } else {
      for (int r = 0; r < Block; ++r) y[i + r] = hsum(_mm512_add_ps(acc[r][0], acc[r][1])) * levels.scale;
    }
  }
}

}  // namespace

void tile16_vnni(const QuantMatrix& w, int n0, const CodeLevels& levels, const QuantizedActivations& a, float* y) {
  // Beyond a few MiB the weights come from memory: one stream at a time.
  const bool streaming = static_cast<std::size_t>(w.rows) * w.row_bytes() > (std::size_t{8} << 20);
  switch (w.bits()) {
    case 4: streaming ? tile16<4, 1>(w, n0, levels, a, y) : tile16<4, 4>(w, n0, levels, a, y); break;
    case 3: streaming ? tile16<3, 1>(w, n0, levels, a, y) : tile16<3, 4>(w, n0, levels, a, y); break;
    case 2: streaming ? tile16<2, 1>(w, n0, levels, a, y) : tile16<2, 4>(w, n0, levels, a, y); break;
    default: streaming ? tile16<1, 1>(w, n0, levels, a, y) : tile16<1, 4>(w, n0, levels, a, y); break;
  }
}

}  // namespace quenta::detail

namespace quenta::detail {
namespace {


// acc + the unsigned bytes of a times the four signed bytes at b repeated
// over the lanes, with the broadcast folded into the instruction (compilers
// otherwise spend a separate broadcast per product).
inline __m512i dpbusd_broadcast(__m512i acc, __m512i a, const std::int32_t* b) {
  __asm__("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(a), "m"(*b));
  return acc;
}

inline std::int32_t byte_sum(__m512i lo, __m512i hi) {
  const __m512i zero = _mm512_setzero_si512();
  return static_cast<std::int32_t>(
      _mm512_reduce_add_epi64(_mm512_add_epi64(_mm512_sad_epu8(lo, zero), _mm512_sad_epu8(hi, zero))));
}

}  // namespace

void prepare_panel_vnni(const QuantizedActivations& a, VnniPanel& panel) {
  panel.rows = a.rows;
  panel.groups = a.groups;
  const int blocks = panel.row_blocks();
  std::uint8_t* values = panel.values.reserve(static_cast<std::size_t>(blocks) * a.groups * 32 * 64);
  float* scales = panel.scales.reserve(static_cast<std::size_t>(blocks) * a.groups * 16);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  for (int rb = 0; rb < blocks; ++rb) {
    for (int g = 0; g < a.groups; ++g) {
      std::uint32_t* out = reinterpret_cast<std::uint32_t*>(values + (static_cast<std::size_t>(rb) * a.groups + g) * 2048);
      float* s = scales + (static_cast<std::size_t>(rb) * a.groups + g) * 16;
      for (int i = 0; i < 16; ++i) {
        const int r = rb * 16 + i;
        if (r >= a.rows) {
          for (int k4 = 0; k4 < 32; ++k4) out[k4 * 16 + i] = 0x80808080u;
          s[i] = 0.0f;
          continue;
        }
        const std::size_t index = static_cast<std::size_t>(r) * a.groups + g;
        s[i] = a.scales.data()[index];
        const std::int8_t* q = a.values.data() + index * kGroupSize;
        for (int k = 0; k < 8; ++k) {
          alignas(16) std::uint32_t d[4];
          _mm_store_si128(reinterpret_cast<__m128i*>(d),
                          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k)), flip));
          for (int j = 0; j < 4; ++j) out[(4 * k + j) * 16 + i] = d[j];
        }
      }
    }
  }
}

void matrix_vnni(const QuantMatrix& w, const CodeLevels& levels, const VnniPanel& panel, int block_begin,
                 int block_end, float* y) {
  constexpr int F = kVnniFeatureBlock;
  const int groups = panel.groups;
  const GroupDecoder decoder(w.code, levels, RowLayout::natural);
  thread_local AlignedBuffer<std::int8_t> decoded_buffer;
  thread_local AlignedBuffer<float> weight_terms;  // per group and feature: 128 x level sum, scale
  std::int8_t* decoded = decoded_buffer.reserve(static_cast<std::size_t>(F) * groups * kGroupSize);
  float* terms = weight_terms.reserve(static_cast<std::size_t>(2) * F * groups);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i row_index = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(w.rows));

  for (int block = block_begin; block < block_end; ++block) {
    const int n0 = block * F;
    const int count = std::min(F, w.rows - n0);
    // Signed levels of every group of the block's features, [group][feature][128].
    for (int g = 0; g < groups; ++g) {
      for (int f = 0; f < F; ++f) {
        std::int8_t* out = decoded + (static_cast<std::size_t>(g) * F + f) * kGroupSize;
        float* t = terms + (static_cast<std::size_t>(g) * F + f) * 2;
        if (f >= count) {
          _mm512_store_si512(out, _mm512_setzero_si512());
          _mm512_store_si512(out + 64, _mm512_setzero_si512());
          t[0] = 0.0f;
          t[1] = 0.0f;
          continue;
        }
        __m512i lo, hi;
        decoder.decode(w.row_codes(n0 + f) + static_cast<std::size_t>(g) * w.group_bytes(), lo, hi);
        const std::int32_t level_sum = byte_sum(lo, hi) - 128 * kGroupSize;
        _mm512_store_si512(out, _mm512_xor_si512(lo, flip));
        _mm512_store_si512(out + 64, _mm512_xor_si512(hi, flip));
        t[0] = static_cast<float>(level_sum);  // exact: |sum| < 2^15
        t[1] = w.row_scales(n0 + f)[g];
      }
    }
    for (int rb = 0; rb < panel.row_blocks(); ++rb) {
      __m512 acc[F];
      for (auto& v : acc) v = _mm512_setzero_ps();
      for (int g = 0; g < groups; ++g) {
        const std::uint8_t* act = panel.values.data() + (static_cast<std::size_t>(rb) * groups + g) * 2048;
        const std::int32_t* wq = reinterpret_cast<const std::int32_t*>(decoded + static_cast<std::size_t>(g) * F * kGroupSize);
        __m512i dot[F];
        for (auto& v : dot) v = _mm512_setzero_si512();
#pragma GCC unroll 4
        for (int k4 = 0; k4 < 32; ++k4) {
          const __m512i a = _mm512_load_si512(act + k4 * 64);
          for (int f = 0; f < F; ++f) dot[f] = dpbusd_broadcast(dot[f], a, wq + f * 32 + k4);
        }
        const __m512 sx = _mm512_load_ps(panel.scales.data() + (static_cast<std::size_t>(rb) * groups + g) * 16);
        const float* t = terms + static_cast<std::size_t>(g) * F * 2;
        for (int f = 0; f < F; ++f) {
          // Activations were stored +128: take 128 x the level sum off.
          const __m512i exact = _mm512_sub_epi32(dot[f], _mm512_set1_epi32(128 * static_cast<std::int32_t>(t[2 * f])));
          acc[f] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(exact), _mm512_mul_ps(sx, _mm512_set1_ps(t[2 * f + 1])), acc[f]);
        }
      }
      const int rows_here = std::min(16, panel.rows - rb * 16);
      const __mmask16 rows_mask = static_cast<__mmask16>((1u << rows_here) - 1u);
      for (int f = 0; f < count; ++f) {
        float* column = y + static_cast<std::size_t>(rb) * 16 * w.rows + n0 + f;
        _mm512_mask_i32scatter_ps(column, rows_mask, row_index, _mm512_mul_ps(acc[f], _mm512_set1_ps(levels.scale)), 4);
      }
    }
  }
}

}  // namespace quenta::detail

namespace quenta::detail {

namespace {

// Rows known at compile time, so the accumulators stay in registers.
template <int Rows>
void few_rows(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a, const std::int32_t* biases,
              int n_begin, int n_end, float* y) {
  const int groups = a.groups;
  const GroupDecoder decoder(w.code, levels, RowLayout::natural);
  for (int n = n_begin; n < n_end; ++n) {
    __m512 acc[Rows];
    for (auto& v : acc) v = _mm512_setzero_ps();
    const float* scales = w.row_scales(n);
    for (int g = 0; g < groups; ++g) {
      __m512i lo, hi;
      decoder.decode(w.row_codes(n) + static_cast<std::size_t>(g) * w.group_bytes(), lo, hi);
      const __m512 weight_scale = _mm512_set1_ps(scales[g]);
      for (int r = 0; r < Rows; ++r) {
        const std::size_t index = static_cast<std::size_t>(r) * groups + g;
        const std::int8_t* q = a.values.data() + index * kGroupSize;
        __m512i dot = _mm512_dpbusd_epi32(_mm512_load_si512(biases + 16 * index), lo, _mm512_loadu_si512(q));
        dot = _mm512_dpbusd_epi32(dot, hi, _mm512_loadu_si512(q + 64));
        acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot),
                                 _mm512_mul_ps(weight_scale, _mm512_set1_ps(a.scales.data()[index])), acc[r]);
      }
    }
    for (int r = 0; r < Rows; ++r) y[static_cast<std::size_t>(r) * w.rows + n] = hsum(acc[r]) * levels.scale;
  }
}

template <int... Rows>
void few_rows_dispatch(std::integer_sequence<int, Rows...>, int rows, const QuantMatrix& w, const CodeLevels& levels,
                       const QuantizedActivations& a, const std::int32_t* biases, int n_begin, int n_end, float* y) {
  ((rows == Rows + 1 ? few_rows<Rows + 1>(w, levels, a, biases, n_begin, n_end, y) : void()), ...);
}

}  // namespace

void matrix_few_rows_vnni(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a,
                          int n_begin, int n_end, float* y) {
  few_rows_dispatch(std::make_integer_sequence<int, kFewRows>{}, a.rows, w, levels, a, a.lane_bias.data(), n_begin,
                    n_end, y);
}

}  // namespace quenta::detail
