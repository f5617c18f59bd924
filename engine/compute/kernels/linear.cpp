#include "engine/compute/kernels/linear.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "engine/compute/kernels/paths.hpp"
#include "engine/compute/kernels/quantize.hpp"

namespace quenta {
namespace {

// Vector kernels split their features over the pool only from 64 features on.
constexpr int kParallelFeatures = 64;

// Every code has 16-feature VNNI tiles (the 2-bit ternary code unpacks like
// code 2, the 3-bit code through the general decoder).
bool vnni_tiles(const CpuFeatures& f, int) { return f.has_vnni; }
// The AVX2 tile kernel steps 64 bytes per group and looks up one nibble per element, so a code may
// be admitted here only if it is stored that way.
bool avx2_tiles(const CpuFeatures& f, int code) { return f.has_avx2 && (code == 0 || code == 4); }

float one_feature(const KernelContext& ctx, const QuantMatrix& w, int n, const CodeLevels& levels,
                  detail::RowLayout layout) {
  if (ctx.features.has_avx2) return detail::feature_avx2(w, n, levels, ctx.single, layout);
  return detail::feature_portable(w, n, levels, ctx.single, layout);
}

// Features [begin, end) one at a time, in parallel when there are enough.
void features_one_by_one(const KernelContext& ctx, const QuantMatrix& w, int begin, int end,
                         float* y) {
  const CodeLevels& levels = ctx.levels->of(w.code);
  // This must be the order in which ctx.single was filled, or weights would be multiplied by the
  // wrong activations.
  const detail::RowLayout layout = detail::row_layout(w.code, ctx.features.has_vnni);
  auto body = [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t n = b; n < e; ++n) y[n] = one_feature(ctx, w, static_cast<int>(n), levels, layout);
  };
  if (end - begin >= kParallelFeatures) {
    // The pool counts from 0, so begin is added back to get row numbers of w. What a tiled product
    // leaves over is at most 15 features and stays on the calling thread.
    ctx.parallel.run(end - begin, [&](std::int64_t b, std::int64_t e) { body(begin + b, begin + e); });
  } else {
    body(begin, end);
  }
}

// The 16-feature AVX2 kernel of the load-time tiles covers every feature.
bool avx2_tiled(const CpuFeatures& f, const QuantMatrix& w) {
  return !f.has_vnni && avx2_tiles(f, w.code) && w.tiles != nullptr;
}

// The 16-feature tiles over every block of w, shared out across the pool;
// each participant runs `before` first.
template <class Before>
void run_tiles16(const KernelContext& ctx, const QuantMatrix& w, float* y, Before before) {
  const int n = w.rows;
  const CodeLevels& levels = ctx.levels->of(w.code);
  auto body = [&](std::int64_t b, std::int64_t e) {
    before();
    const detail::SignedRow& row = detail::signed_row_avx2(ctx.single);  // this thread's own copy
    detail::tiles16_code4_avx2(w, static_cast<int>(b) * 16, std::min(n, static_cast<int>(e) * 16), levels, row,
                               ctx.single, y);
  };
  const int blocks = (n + 15) / 16;
  if (n >= kParallelFeatures) {
    ctx.parallel.run(blocks, body);
  } else {
    body(0, blocks);
  }
}

void tiled_vector_product(const KernelContext& ctx, const QuantMatrix& w, float* y) {
  run_tiles16(ctx, w, y, [] {});
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// One row times a matrix with load-time AVX2 tiles, its quantisation inside
// the parallel pass: the first participant (the caller, as a rule) quantises
// the row while the others, already handed their blocks, wait for it, so that
// their start overlaps the quantisation instead of following it.
void tiled_row_linear(KernelContext& ctx, const float* x, const QuantMatrix& w, float* y) {
  std::atomic<int> state{0};  // 0: to quantise, 1: being quantised, 2: ready
  run_tiles16(ctx, w, y, [&] {
    int expected = 0;
    if (state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      quantize_row(ctx, x, w.columns, w.code);
      state.store(2, std::memory_order_release);
      return;
    }
    // The quantiser may have been descheduled and wait for this very core.
    for (std::uint32_t wait = 0; state.load(std::memory_order_acquire) != 2; ++wait) {
      if (wait < 2048) {
        pause();
      } else {
        std::this_thread::yield();
      }
    }
  });
}

void vector_product(const KernelContext& ctx, const QuantMatrix& w, float* y) {
  if (avx2_tiled(ctx.features, w)) {
    tiled_vector_product(ctx, w, y);
    return;
  }
  const int n = w.rows;
  const CodeLevels& levels = ctx.levels->of(w.code);
  int tile = 0;
  if (vnni_tiles(ctx.features, w.code) && n >= 8) {
    tile = 16;
  } else if (avx2_tiles(ctx.features, w.code) && n >= 4) {
    tile = 4;
  }
  if (tile == 0) {
    features_one_by_one(ctx, w, 0, n, y);
    return;
  }
  const int tiles = n / tile;
  auto body = [&](std::int64_t b, std::int64_t e) {
    if (tile == 16) {
      detail::tiles16_vnni(w, static_cast<int>(b) * 16, static_cast<int>(e) * 16, levels, ctx.single, y);
      return;
    }
    detail::tiles4_code4_avx2(w, static_cast<int>(b) * 4, static_cast<int>(e) * 4, levels, ctx.single, y);
  };
  if (n >= kParallelFeatures) {
    ctx.parallel.run(tiles, body);
  } else {
    body(0, tiles);
  }
  features_one_by_one(ctx, w, tiles * tile, n, y);
}

void matrix_product(const KernelContext& ctx, const QuantMatrix& w, float* y) {
  const CodeLevels& levels = ctx.levels->of(w.code);
  const QuantizedActivations& a = ctx.multi;
  const int n = w.rows;
  if (ctx.features.has_vnni && a.rows <= detail::kFewRows) {
    ctx.parallel.run(n, [&](std::int64_t b, std::int64_t e) {
      detail::matrix_few_rows_vnni(w, levels, a, static_cast<int>(b), static_cast<int>(e), y);
    });
    return;
  }
  // Thread-local to the calling thread; the workers read it through this
  // reference (naming the thread_local inside the loop body would give each
  // worker its own empty one).
  thread_local detail::RowPanel caller_panel;
  detail::RowPanel& panel = caller_panel;
  if (ctx.features.has_vnni) {
    detail::prepare_row_panel(a, panel, ctx.parallel);
    const int blocks = (n + detail::kVnniFeatureBlock - 1) / detail::kVnniFeatureBlock;
    ctx.parallel.run(blocks, [&](std::int64_t b, std::int64_t e) {
      detail::matrix_vnni(w, levels, panel, static_cast<int>(b), static_cast<int>(e), y);
    });
    return;
  }
  if (ctx.features.has_avx2) {
    // Blocks of 16 features, each decoded once for all rows (a few rows meet
    // the load-time tiles in registers instead).
    constexpr int kBlock = 16;
    const bool few = w.tiles != nullptr && a.rows <= detail::kFewRows;
    if (!few) detail::prepare_row_panel(a, panel, ctx.parallel);
    ctx.parallel.run((n + kBlock - 1) / kBlock, [&](std::int64_t b, std::int64_t e) {
      const int begin = static_cast<int>(b) * kBlock, end = std::min(n, static_cast<int>(e) * kBlock);
      if (few) {
        detail::matrix_few_rows_avx2(w, levels, a, begin, end, y);
      } else {
        detail::matrix_avx2(w, levels, panel, begin, end, y);
      }
    });
    return;
  }
  ctx.parallel.run(n, [&](std::int64_t b, std::int64_t e) {
    detail::matrix_portable(w, levels, a, static_cast<int>(b), static_cast<int>(e), y);
  });
}

}  // namespace

// The argument rows just selects the branch; matrix_product takes its row count from ctx.multi, so
// the two must agree.
void linear_quantized(KernelContext& ctx, const QuantMatrix& w, float* y, int rows) {
  if (rows == 1) {
    vector_product(ctx, w, y);
  } else {
    matrix_product(ctx, w, y);
  }
}

void linear(KernelContext& ctx, const float* x, const QuantMatrix& w, float* y, int rows) {
  if (rows == 1 && avx2_tiled(ctx.features, w)) {
    tiled_row_linear(ctx, x, w, y);
  } else if (rows == 1) {
    quantize_row(ctx, x, w.columns, w.code);
    vector_product(ctx, w, y);
  } else {
    quantize_rows(ctx, x, rows, w.columns);
    matrix_product(ctx, w, y);
  }
}

void linear_multi(KernelContext& ctx, const QuantMatrix* const* w, float* const* outputs, int k) {
  struct Tile {
    int matrix;
    int n0;
  };
  int tile = 0;
  bool (*tiled)(const CpuFeatures&, int) = nullptr;
  if (ctx.features.has_vnni) {
    tile = 16;
    tiled = vnni_tiles;
  } else if (ctx.features.has_avx2) {
    tile = 4;
    tiled = avx2_tiles;
  }
  for (int i = 0; i < k && tile != 0; ++i)
    if (!tiled(ctx.features, w[i]->code) && w[i]->rows >= tile) tile = 0;
  bool load_time_tiles = tile == 4;
  for (int i = 0; i < k && load_time_tiles; ++i) load_time_tiles = avx2_tiled(ctx.features, *w[i]);
  if (load_time_tiles) tile = 16;

  if (tile == 0) {
    thread_local std::vector<Tile> caller_features;
    std::vector<Tile>& features = caller_features;  // the workers read the caller's list
    features.clear();
    for (int i = 0; i < k; ++i)
      for (int n = 0; n < w[i]->rows; ++n) features.push_back({i, n});
    const detail::RowLayout layout = detail::row_layout(w[0]->code, ctx.features.has_vnni);
    ctx.parallel.run(static_cast<std::int64_t>(features.size()), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t j = b; j < e; ++j) {
        const Tile f = features[j];
        const QuantMatrix& m = *w[f.matrix];
        outputs[f.matrix][f.n0] = one_feature(ctx, m, f.n0, ctx.levels->of(m.code), layout);
      }
    });
    return;
  }
  thread_local std::vector<Tile> caller_tiles;
  std::vector<Tile>& tiles = caller_tiles;  // the workers read the caller's list
  tiles.clear();
  if (load_time_tiles) {
    // Every feature in blocks of 16 (the last of a matrix may be short).
    for (int i = 0; i < k; ++i)
      for (int n0 = 0; n0 < w[i]->rows; n0 += 16) tiles.push_back({i, n0});
    ctx.parallel.run(static_cast<std::int64_t>(tiles.size()), [&](std::int64_t b, std::int64_t e) {
      const detail::SignedRow& row = detail::signed_row_avx2(ctx.single);  // this thread's own copy
      for (std::int64_t j = b; j < e; ++j) {
        const Tile t = tiles[j];
        const QuantMatrix& m = *w[t.matrix];
        // The run of this matrix's blocks in the range in one call.
        std::int64_t last = j;
        while (last + 1 < e && tiles[last + 1].matrix == t.matrix) ++last;
        detail::tiles16_code4_avx2(m, t.n0, std::min(m.rows, tiles[last].n0 + 16), ctx.levels->of(m.code), row,
                                   ctx.single, outputs[t.matrix]);
        j = last;
      }
    });
    return;
  }
  for (int i = 0; i < k; ++i)
    for (int n0 = 0; n0 + tile <= w[i]->rows; n0 += tile) tiles.push_back({i, n0});
  ctx.parallel.run(static_cast<std::int64_t>(tiles.size()), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t j = b; j < e; ++j) {
      const Tile t = tiles[j];
      const QuantMatrix& m = *w[t.matrix];
      if (tile == 16) {
        // The run of this matrix's tiles in the range in one call.
        std::int64_t last = j;
        while (last + 1 < e && tiles[last + 1].matrix == t.matrix) ++last;
        detail::tiles16_vnni(m, t.n0, tiles[last].n0 + 16, ctx.levels->of(m.code), ctx.single, outputs[t.matrix]);
        j = last;
      } else {
        detail::tiles4_code4_avx2(m, t.n0, t.n0 + 4, ctx.levels->of(m.code), ctx.single, outputs[t.matrix]);
      }
    }
  });
  for (int i = 0; i < k; ++i) {
    const int done = w[i]->rows / tile * tile;
    features_one_by_one(ctx, *w[i], done, w[i]->rows, outputs[i]);
  }
}

void linear_shared(KernelContext& ctx, const float* x, int rows, const QuantMatrix* const* w,
                   float* const* outputs, int k) {
  if (k <= 0 || rows <= 0) return;
  if (rows > 1) {
    quantize_rows(ctx, x, rows, w[0]->columns);
    for (int i = 0; i < k; ++i) matrix_product(ctx, *w[i], outputs[i]);
    return;
  }
  bool one_code = true;
  for (int i = 1; i < k; ++i) one_code = one_code && w[i]->code == w[0]->code;
  if (one_code) {
    quantize_row(ctx, x, w[0]->columns, w[0]->code);
    linear_multi(ctx, w, outputs, k);
    return;
  }
  // The single-row values are laid out for one code: requantise per matrix.
  for (int i = 0; i < k; ++i) linear(ctx, x, *w[i], outputs[i], 1);
}

}  // namespace quenta
