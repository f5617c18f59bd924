/*
 * Turns CPUID feature bits and the register state enabled in XCR0 into CpuFeatures flags. AVX and
 * OSXSAVE are checked before XCR0 is read, and the highest leaf before leaf 7 is used; failing
 * either check returns with the flags all false. has_avx512 requires has_avx2, and the VNNI and
 * BF16 flags each require has_avx512.
 */
#include "platform/cpu_features/cpu_features.hpp"

#include <cpuid.h>

#include <cstdint>

namespace orrin::platform {
namespace {

struct Registers {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// An unsupported leaf yields zeroed registers, so later bit tests on it read as "feature absent".
Registers cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  Registers r;
  if (__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0) return {};
  return r;
}

bool bit(std::uint32_t word, int index) { return ((word >> index) & 1u) != 0; }

// XGETBV is only executed once OSXSAVE says the OS allows it.
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

}  // namespace

CpuFeatures detect_cpu_features() {
  CpuFeatures f;
  const Registers leaf1 = cpuid(1, 0);
  const bool avx = bit(leaf1.ecx, 28);
  const bool osxsave = bit(leaf1.ecx, 27);
  const bool fma = bit(leaf1.ecx, 12);
  if (!avx || !osxsave) return f;

  const std::uint64_t xcr0 = read_xcr0();
  // Bits 1 and 2 are the SSE and AVX state; 0xE6 adds bits 5 to 7, the opmask and ZMM state.
  const bool ymm_state = (xcr0 & 0x6u) == 0x6u;
  const bool zmm_state = (xcr0 & 0xE6u) == 0xE6u;

  const std::uint32_t max_leaf = cpuid(0, 0).eax;
  if (max_leaf < 7) return f;
  const Registers leaf7 = cpuid(7, 0);
  const Registers leaf7_1 = cpuid(7, 1);

  f.has_avx2 = ymm_state && fma && bit(leaf7.ebx, 5);
  const bool avx512f = bit(leaf7.ebx, 16);
  const bool avx512dq = bit(leaf7.ebx, 17);
  const bool avx512bw = bit(leaf7.ebx, 30);
  const bool avx512vl = bit(leaf7.ebx, 31);
  f.has_avx512 = f.has_avx2 && zmm_state && avx512f && avx512dq && avx512bw && avx512vl;
  f.has_vnni = f.has_avx512 && bit(leaf7.ecx, 1) && bit(leaf7.ecx, 11);
  f.has_bf16 = f.has_avx512 && bit(leaf7_1.eax, 5);
  return f;
}

}  // namespace orrin::platform
