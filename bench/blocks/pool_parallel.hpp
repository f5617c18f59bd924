#pragma once

#include <cstdint>

#include "engine/compute/kernels/parallel.hpp"
#include "engine/thread_pool/thread_pool.hpp"

namespace quenta::bench {

// Loops of the compute blocks dispatched on a thread pool.
inline Parallel parallel_on(ThreadPool& pool) {
  return Parallel{&pool, [](void* p, std::int64_t n, RangeBody body, void* context) {
                    static_cast<ThreadPool*>(p)->parallel_for(
                        static_cast<std::int32_t>(n),
                        [&](std::int32_t begin, std::int32_t end) { body(context, begin, end); });
                  }};
}

}  // namespace quenta::bench
