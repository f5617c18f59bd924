#include <emmintrin.h>

#include <cstdint>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

namespace {

void fill_row_blocks(const QuantizedActivations& a, RowPanel& panel, int block_begin, int block_end) {
  static constexpr std::int8_t kNoRow[kGroupSize] = {};
  std::uint8_t* values = panel.values.data();
  float* scales = panel.scales.data();
  std::int32_t* starts = panel.starts.data();
  for (int rb = block_begin; rb < block_end; ++rb) {
    for (int g = 0; g < a.groups; ++g) {
      const std::size_t cell = static_cast<std::size_t>(rb) * a.groups + g;
      std::uint8_t* out = values + cell * 32 * 64;
      // Four rows at a time, 4 x 4 words of 4 bytes turned with SSE2 (the
      // x86-64 baseline): quad k of row 4 t + i goes to byte 64 k + 16 t + 4 i.
      for (int t = 0; t < 4; ++t) {
        const std::int8_t* row[4];
        for (int i = 0; i < 4; ++i) {
          const int r = rb * 16 + 4 * t + i;
          row[i] = r < a.rows ? a.values.data() + (static_cast<std::size_t>(r) * a.groups + g) * kGroupSize : kNoRow;
        }
        for (int k = 0; k < 32; k += 4) {
          const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[0] + 4 * k));
          const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[1] + 4 * k));
          const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[2] + 4 * k));
          const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[3] + 4 * k));
          const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
          const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
          std::uint8_t* o = out + 64 * k + 16 * t;
          _mm_store_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(t0, t2));
          _mm_store_si128(reinterpret_cast<__m128i*>(o + 64), _mm_unpackhi_epi64(t0, t2));
          _mm_store_si128(reinterpret_cast<__m128i*>(o + 128), _mm_unpacklo_epi64(t1, t3));
          _mm_store_si128(reinterpret_cast<__m128i*>(o + 192), _mm_unpackhi_epi64(t1, t3));
        }
      }
      for (int i = 0; i < 16; ++i) {
        const int r = rb * 16 + i;
        const std::size_t index = static_cast<std::size_t>(r) * a.groups + g;
        scales[cell * 16 + i] = r < a.rows ? a.scales.data()[index] : 0.0f;
        starts[cell * 16 + i] = r < a.rows ? -128 * a.sums.data()[index] : 0;
      }
    }
  }
}

}  // namespace

void prepare_row_panel(const QuantizedActivations& a, RowPanel& panel, const Parallel& parallel) {
  panel.rows = a.rows;
  panel.groups = a.groups;
  const int blocks = panel.row_blocks();
  const std::size_t cells = static_cast<std::size_t>(blocks) * a.groups;
  panel.values.reserve(cells * 32 * 64);
  panel.scales.reserve(cells * 16);
  panel.starts.reserve(cells * 16);
  parallel.run(blocks, [&](std::int64_t b, std::int64_t e) {
    fill_row_blocks(a, panel, static_cast<int>(b), static_cast<int>(e));
  });
}

}  // namespace quenta::detail
