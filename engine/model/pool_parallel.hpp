#pragma once

#include "engine/compute/kernels/parallel.hpp"
#include "engine/thread_pool/thread_pool.hpp"

namespace quenta {

// The kernels' loops dispatched on a thread pool (ranges beyond the pool's
// 32-bit indices run on the calling thread).
Parallel parallel_on(ThreadPool& pool);

}  // namespace quenta
