#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/compute/kernels/paths.hpp"
#include "engine/compute/kernels/vnni_group_decoder.hpp"

namespace quenta::detail {
namespace {

inline float hsum(__m512 v) { return _mm512_reduce_add_ps(v); }

}  // namespace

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
