#include "engine/model/pool_parallel.hpp"

#include <cstdint>
#include <limits>

namespace quenta {
namespace {

void dispatch_to_pool(void* pool, std::int64_t n, RangeBody body, void* context) {
  if (n > std::numeric_limits<std::int32_t>::max()) {
    body(context, 0, n);
    return;
  }
  struct Forward {
    RangeBody body;
    void* context;
  } forward{body, context};
  static_cast<ThreadPool*>(pool)->parallel_for(
      static_cast<std::int32_t>(n),
      [](void* c, std::int32_t begin, std::int32_t end, std::int32_t) {
        const auto* f = static_cast<const Forward*>(c);
        f->body(f->context, begin, end);
      },
      &forward);
}

}  // namespace

Parallel parallel_on(ThreadPool& pool) { return Parallel{.pool = &pool, .dispatch = dispatch_to_pool}; }

}  // namespace quenta
