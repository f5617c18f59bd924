#pragma once

#include <cstdint>

#include "engine/compute/frontend_tables.hpp"

// The per-frame steps of the front end, with a portable path and an AVX2+FMA
// path that compute the same quantities up to summation order.
namespace quenta::frontend {

// Window of one frame: buffer[j] = x[start + j] * gain * hann[j] for the W
// window positions whose sample exists and is below 65536 in magnitude, 0
// elsewhere; buffer positions W..N-1 are cleared.
using WindowFrame = void (*)(const FrontEndTables& t, const float* x, std::int64_t n, std::int64_t start, float gain,
                             float* buffer);

// P[k] = |X[k]|^2 for k = 0..N/2 of the real FFT of the N values in frame,
// through a packed half-size complex FFT; not scaled by N.
using PowerSpectrum = void (*)(const FrontEndTables& t, const float* frame, float* power);

// energy[m] = sum over filter m's range of weight * P[k], single precision.
using FilterEnergies = void (*)(const FrontEndTables& t, const float* power, float* energy);

struct Kernels {
  WindowFrame window_frame;
  PowerSpectrum power_spectrum;
  FilterEnergies filter_energies;
};

void window_frame_portable(const FrontEndTables& t, const float* x, std::int64_t n, std::int64_t start, float gain,
                           float* buffer);
void power_spectrum_portable(const FrontEndTables& t, const float* frame, float* power);
void filter_energies_portable(const FrontEndTables& t, const float* power, float* energy);

void window_frame_avx2(const FrontEndTables& t, const float* x, std::int64_t n, std::int64_t start, float gain,
                       float* buffer);
void power_spectrum_avx2(const FrontEndTables& t, const float* frame, float* power);
void filter_energies_avx2(const FrontEndTables& t, const float* power, float* energy);

inline constexpr Kernels portable_kernels{window_frame_portable, power_spectrum_portable, filter_energies_portable};
inline constexpr Kernels avx2_kernels{window_frame_avx2, power_spectrum_avx2, filter_energies_avx2};

}  // namespace quenta::frontend
