// The multi-row product with AVX-512 VNNI: the panel kernel for many rows and
// the few-row kernel.
#include <immintrin.h>

#include <algorithm>
#include <utility>

#include "engine/compute/kernels/paths.hpp"
#include "engine/compute/kernels/vnni_group_decoder.hpp"

namespace quenta::detail {

namespace {

// What panel_rows needs of the decoded features, per group and feature: the
// unsigned levels (four at a time) and the weight scale.
struct DecodedBlock {
  const std::int32_t* levels;  // [group][feature][32]
  const float* scales;         // [group][feature]
};

// Eight dot chains (one per feature) of one row block.
struct Chains {
  __m512i c0, c1, c2, c3, c4, c5, c6, c7;

  // Levels are stored +128: every chain starts from -128 x its row's sum.
  explicit Chains(__m512i start)
      : c0(start), c1(start), c2(start), c3(start), c4(start), c5(start), c6(start), c7(start) {}
};

// The eight features' unsigned levels of one step, broadcast once and shared
// by the row blocks.
struct StepLevels {
  __m512i l0, l1, l2, l3, l4, l5, l6, l7;

  explicit StepLevels(const std::int32_t* w)  // w[32 f]: feature f
      : l0(_mm512_set1_epi32(w[0])), l1(_mm512_set1_epi32(w[32])), l2(_mm512_set1_epi32(w[64])),
        l3(_mm512_set1_epi32(w[96])), l4(_mm512_set1_epi32(w[128])), l5(_mm512_set1_epi32(w[160])),
        l6(_mm512_set1_epi32(w[192])), l7(_mm512_set1_epi32(w[224])) {}
};

// Eight products of one step; a single asm statement ties every chain to its
// register (the compiler otherwise rotates them through copies and spills).
inline void step(Chains& d, const StepLevels& l, __m512i q) {
  __asm__(
      "vpdpbusd %[q], %[l0], %[d0]\n\tvpdpbusd %[q], %[l1], %[d1]\n\t"
      "vpdpbusd %[q], %[l2], %[d2]\n\tvpdpbusd %[q], %[l3], %[d3]\n\t"
      "vpdpbusd %[q], %[l4], %[d4]\n\tvpdpbusd %[q], %[l5], %[d5]\n\t"
      "vpdpbusd %[q], %[l6], %[d6]\n\tvpdpbusd %[q], %[l7], %[d7]"
      : [d0] "+v"(d.c0), [d1] "+v"(d.c1), [d2] "+v"(d.c2), [d3] "+v"(d.c3), [d4] "+v"(d.c4), [d5] "+v"(d.c5),
        [d6] "+v"(d.c6), [d7] "+v"(d.c7)
      : [l0] "v"(l.l0), [l1] "v"(l.l1), [l2] "v"(l.l2), [l3] "v"(l.l3), [l4] "v"(l.l4), [l5] "v"(l.l5),
        [l6] "v"(l.l6), [l7] "v"(l.l7), [q] "v"(q));
}

// One block of decoded features against one or two row blocks of the panel:
// up to 16 dot chains, each step one activation load per row block and one
// broadcast of four levels per feature. The float sums stay in memory (acc,
// 16 rows per feature) so that the registers hold the chains.
template <int Blocks>
void panel_rows(const RowPanel& panel, int rb0, const DecodedBlock& d, int groups,
                float (*acc)[kVnniFeatureBlock][16]) {
  static_assert(kVnniFeatureBlock == 8 && (Blocks == 1 || Blocks == 2));
  constexpr int F = kVnniFeatureBlock;
  for (int b = 0; b < Blocks; ++b)
    for (int f = 0; f < F; ++f) _mm512_store_ps(acc[b][f], _mm512_setzero_ps());
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* act0 = panel.values.data() + (static_cast<std::size_t>(rb0) * groups + g) * 32 * 64;
    const std::uint8_t* act1 = act0 + static_cast<std::size_t>(groups) * 32 * 64;
    const std::int32_t* starts = panel.starts.data() + (static_cast<std::size_t>(rb0) * groups + g) * 16;
    Chains first(_mm512_load_si512(starts)), second(Blocks == 2 ? _mm512_load_si512(starts + groups * 16) : first.c0);
    const std::int32_t* w = d.levels + static_cast<std::size_t>(g) * F * 32;
    for (int k4 = 0; k4 < 32; ++k4) {
      const StepLevels levels(w + k4);
      step(first, levels, _mm512_load_si512(act0 + k4 * 64));
      if constexpr (Blocks == 2) step(second, levels, _mm512_load_si512(act1 + k4 * 64));
    }
    const auto fold = [&](int b, const Chains& c) {
      const __m512 sx = _mm512_load_ps(panel.scales.data() + (static_cast<std::size_t>(rb0 + b) * groups + g) * 16);
      const auto one = [&](int f, __m512i dot) {
        _mm512_store_ps(acc[b][f], _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot),
                                                   _mm512_mul_ps(sx, _mm512_set1_ps(d.scales[g * F + f])),
                                                   _mm512_load_ps(acc[b][f])));
      };
      one(0, c.c0), one(1, c.c1), one(2, c.c2), one(3, c.c3), one(4, c.c4), one(5, c.c5), one(6, c.c6), one(7, c.c7);
    };
    fold(0, first);
    if constexpr (Blocks == 2) fold(1, second);
  }
}

// Features n0 .. n0 + count - 1 of the rows of row block rb, from the sums
// (16 rows per feature).
void store_block(const float (&acc)[kVnniFeatureBlock][16], float level_scale, int rb, int rows, int n0, int count,
                 int n, float* y) {
  const int rows_here = std::min(16, rows - rb * 16);
  for (int i = 0; i < rows_here; ++i) {
    float* out = y + static_cast<std::size_t>(rb * 16 + i) * n + n0;
    for (int f = 0; f < count; ++f) out[f] = acc[f][i] * level_scale;
  }
}

}  // namespace

void matrix_vnni(const QuantMatrix& w, const CodeLevels& levels, const RowPanel& panel, int block_begin,
                 int block_end, float* y) {
  constexpr int F = kVnniFeatureBlock;
  const int groups = panel.groups;
  const GroupDecoder decoder(w.code, levels, RowLayout::natural);
  thread_local AlignedBuffer<std::int32_t> level_buffer;
  thread_local AlignedBuffer<float> scale_buffer;
  const std::size_t cells = static_cast<std::size_t>(F) * groups;
  const DecodedBlock d{level_buffer.reserve(cells * 32), scale_buffer.reserve(cells)};
  std::int32_t* decoded = level_buffer.data();
  float* scales = scale_buffer.data();
  for (int block = block_begin; block < block_end; ++block) {
    const int n0 = block * F;
    const int count = std::min(F, w.rows - n0);
    for (int g = 0; g < groups; ++g) {
      for (int f = 0; f < F; ++f) {
        const std::size_t cell = static_cast<std::size_t>(g) * F + f;
        __m512i lo = _mm512_setzero_si512(), hi = lo;  // features beyond the last are never stored
        if (f < count) decoder.decode(w.row_codes(n0 + f) + static_cast<std::size_t>(g) * w.group_bytes(), lo, hi);
        _mm512_store_si512(decoded + cell * 32, lo);
        _mm512_store_si512(decoded + cell * 32 + 16, hi);
        scales[cell] = f < count ? w.row_scales(n0 + f)[g] : 0.0f;
      }
    }
    int rb = 0;
    for (; rb + 2 <= panel.row_blocks(); rb += 2) {
      alignas(64) float acc[2][F][16];
      panel_rows<2>(panel, rb, d, groups, acc);
      store_block(acc[0], levels.scale, rb, panel.rows, n0, count, w.rows, y);
      store_block(acc[1], levels.scale, rb + 1, panel.rows, n0, count, w.rows, y);
    }
    if (rb < panel.row_blocks()) {
      alignas(64) float acc[1][F][16];
      panel_rows<1>(panel, rb, d, groups, acc);
      store_block(acc[0], levels.scale, rb, panel.rows, n0, count, w.rows, y);
    }
  }
}

}  // namespace quenta::detail

namespace quenta::detail {

namespace {

inline float hsum(__m512 v) { return _mm512_reduce_add_ps(v); }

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
