#pragma once

#include <cstdint>

// The per-instruction-set members of each kernel. Each *_avx2, *_avx512 and
// *_vnni function lives in a file compiled for that instruction set and is
// only called when the processor flags allow it.
namespace quenta::detail {

void hadamard_portable(float* v, int n);
void hadamard_avx512(float* v, int n);

}  // namespace quenta::detail
