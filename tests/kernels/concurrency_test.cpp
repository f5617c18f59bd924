#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/linear_tiles.hpp"
#include "engine/compute/kernels/quantize.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

// A pool stand-in with real threads: every chunk of a parallel loop on its
// own thread, so thread-local scratch and disjoint writes are exercised.
Parallel threaded_parallel() {
  // Neighbouring chunks compute their common border with the same expression, so the ranges meet
  // without gap or overlap: n = 70 gives borders 0, 17, 35, 52, 70. The calling thread takes the
  // first chunk itself.
  return Parallel{.pool = nullptr, .dispatch = [](void*, std::int64_t n, RangeBody body, void* context) {
                    const std::int64_t chunks = std::min<std::int64_t>(n, 4);
                    std::vector<std::thread> threads;
                    for (std::int64_t i = 1; i < chunks; ++i)
                      threads.emplace_back(body, context, i * n / chunks, (i + 1) * n / chunks);
                    body(context, 0, n / chunks);
                    // The caller owns context and reads the results once dispatch returns, so no
                    // thread may outlive this call; destroying an unjoined std::thread would also
                    // end the process.
                    for (auto& t : threads) t.join();
                  }};
}

// Each 4-bit case with and without the load-time tiles (the tiled single-row
// kernel keeps a signed copy of the row per thread).
TEST(KernelsInParallel, ThreadedProductsEqualSerialOnes) {
  const LevelTables t = build_level_tables(test::codebook());
  for (const auto& level : test::runnable_levels()) {
    for (bool with_tiles : {false, true}) {
      for (int rows : {1, 5, 9}) {
        for (int code : {4, 3}) {
          const test::OwnedMatrix m(150, 260, code, 3);
          const auto tiles = with_tiles ? tile_codes(m.view, level.features) : std::vector<std::uint8_t>{};
          QuantMatrix w = m.view;
          w.tiles = tiles.empty() ? nullptr : tiles.data();
          const auto x = test::random_floats(rows * 260, 4);
          KernelContext serial = test::make_context(level.features, &t);
          KernelContext threaded = test::make_context(level.features, &t, threaded_parallel());
          std::vector<float> a(rows * 150), b(rows * 150);
          linear(serial, x.data(), w, a.data(), rows);
          linear(threaded, x.data(), w, b.data(), rows);
          EXPECT_EQ(a, b) << level.name << " rows " << rows << " code " << code << " tiles " << with_tiles;
        }
      }
      // Several matrices in one pass, tiles spread over the threads.
      const test::OwnedMatrix m1(70, 260, 4, 5), m2(90, 260, 4, 6);
      const auto t1 = with_tiles ? tile_codes(m1.view, level.features) : std::vector<std::uint8_t>{};
      const auto t2 = with_tiles ? tile_codes(m2.view, level.features) : std::vector<std::uint8_t>{};
      QuantMatrix v1 = m1.view, v2 = m2.view;
      v1.tiles = t1.empty() ? nullptr : t1.data();
      v2.tiles = t2.empty() ? nullptr : t2.data();
      const QuantMatrix* ws[] = {&v1, &v2};
      const auto x = test::random_floats(260, 7);
      std::vector<float> a1(70), a2(90), b1(70), b2(90);
      float* serial_out[] = {a1.data(), a2.data()};
      float* threaded_out[] = {b1.data(), b2.data()};
      KernelContext serial = test::make_context(level.features, &t);
      KernelContext threaded = test::make_context(level.features, &t, threaded_parallel());
      quantize_row(serial, x.data(), 260, 4);
      linear_multi(serial, ws, serial_out, 2);
      quantize_row(threaded, x.data(), 260, 4);
      linear_multi(threaded, ws, threaded_out, 2);
      EXPECT_EQ(a1, b1) << level.name << " tiles " << with_tiles;
      EXPECT_EQ(a2, b2) << level.name << " tiles " << with_tiles;
    }
  }
}

}  // namespace
}  // namespace quenta
