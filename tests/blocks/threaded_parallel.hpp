#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "engine/compute/kernels/parallel.hpp"

namespace quenta::testing {

// A stand-in for the model's pool: every loop is cut into three uneven
// chunks, each run on a thread of its own.
inline Parallel threaded_parallel() {
  return Parallel{nullptr, [](void*, std::int64_t n, RangeBody body, void* context) {
                    const std::int64_t cuts[] = {0, n / 5, n / 2, n};
                    std::vector<std::thread> threads;
                    for (int i = 0; i < 3; ++i) threads.emplace_back(body, context, cuts[i], cuts[i + 1]);
                    for (std::thread& t : threads) t.join();
                  }};
}

}  // namespace quenta::testing
