#pragma once

// The machine's own limits, one core, for the engine's figures to be read
// against: the int8 multiply-accumulate peak of the widest dot-product
// instructions the processor has, and streaming read bandwidth. Every path
// lives in a file compiled for its instruction set and runs only where the
// processor has it, so the probe runs on any x86-64.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orrin::bench {

enum class Int8Path { vnni, avx2, portable };

const char* name(Int8Path path);

// The widest int8 dot path the processor (as capped by QUENTA_CPU_FEATURES)
// has.
Int8Path widest_int8_path();
bool has_path(Int8Path path);

// Runs `rounds` rounds of independent dot-product chains on one core and
// returns the multiply-accumulates done. Only for a path the processor has.
std::int64_t int8_dot_chains(Int8Path path, std::int64_t rounds);

// Sums `bytes` (a multiple of 256, 64-byte aligned) with the widest loads the
// processor has; the result only keeps the reads from being optimised away.
std::uint64_t stream_sum(const void* data, std::size_t bytes);

// GMAC/s of the widest path over about `seconds` of timed chains.
double int8_peak_gmacs(Int8Path path, double seconds = 0.05);

namespace detail {
std::int64_t int8_dot_chains_vnni(std::int64_t rounds);
std::int64_t int8_dot_chains_avx2(std::int64_t rounds);
std::int64_t int8_dot_chains_portable(std::int64_t rounds);
std::uint64_t stream_sum_avx512(const void* data, std::size_t bytes);  // with has_vnni
std::uint64_t stream_sum_avx2(const void* data, std::size_t bytes);
}  // namespace detail

}  // namespace orrin::bench
