#pragma once

#include <cstdint>
#include <type_traits>

namespace quenta {

// The body of a parallel loop: processes indices [begin, end).
using RangeBody = void (*)(void* context, std::int64_t begin, std::int64_t end);

// How kernels split their loops: the model plugs in its thread pool's
// parallel_for; an empty Parallel (or a call made from inside a pool task,
// which the pool itself serialises) runs everything on the calling thread.
struct Parallel {
  void* pool = nullptr;
  void (*dispatch)(void* pool, std::int64_t n, RangeBody body, void* context) = nullptr;

  template <class F>
  void run(std::int64_t n, F&& f) const {
    if (n <= 0) return;
    if (dispatch == nullptr || n == 1) {
      f(std::int64_t{0}, n);
      return;
    }
    using Fn = std::remove_reference_t<F>;
    dispatch(
        pool, n,
        [](void* c, std::int64_t b, std::int64_t e) { (*static_cast<Fn*>(c))(b, e); },
        const_cast<void*>(static_cast<const void*>(&f)));
  }
};

}  // namespace quenta
