#pragma once

namespace orrin::platform {

// The instruction-set levels the compute kernels choose between. Each flag
// implies the ones above it in this list.
struct CpuFeatures {
  bool has_avx2 = false;    // AVX2 + FMA, YMM state enabled by the OS
  bool has_avx512 = false;  // AVX-512 F/BW/DQ/VL, ZMM and opmask state enabled
  bool has_vnni = false;    // has_avx512 + AVX-512 VBMI + AVX-512 VNNI
  bool has_bf16 = false;    // has_avx512 + AVX-512 BF16

  friend bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// Asks this processor (CPUID) and the operating system (XGETBV) which levels
// can run. Pure: no caching, callable from any thread.
CpuFeatures detect_cpu_features();

}  // namespace orrin::platform
