#pragma once

#include <cstdint>

#include "engine/compute/frontend/tables.hpp"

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

// Bin k of the spectrum from the packed half-size FFT Z = (re, im):
// X[k] = E + w^k O with E and O the spectra of the even and odd samples.
// Internal linkage: each instruction-set file keeps its own copy.
static inline float unpacked_power(const float* re, const float* im, const float* cos_k, const float* sin_k,
                                   std::int32_t half, std::int32_t k) {
  const std::int32_t i = k % half;
  const std::int32_t r = (half - k) % half;
  const float er = 0.5f * (re[i] + re[r]);
  const float ei = 0.5f * (im[i] - im[r]);
  const float or_ = 0.5f * (im[i] + im[r]);
  const float oi = -0.5f * (re[i] - re[r]);
  const float xr = er + (cos_k[k] * or_ - sin_k[k] * oi);
  const float xi = ei + (cos_k[k] * oi + sin_k[k] * or_);
  return xr * xr + xi * xi;
}

inline constexpr Kernels portable_kernels{window_frame_portable, power_spectrum_portable, filter_energies_portable};
inline constexpr Kernels avx2_kernels{window_frame_avx2, power_spectrum_avx2, filter_energies_avx2};

}  // namespace quenta::frontend
