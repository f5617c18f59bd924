// AVX2 paths of the per-frame steps. Built with -mavx2 only (no FMA), so the
// window, the FFT and the unpacking round exactly as the portable path does;
// only the filterbank sums run in another order.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "engine/compute/frontend/kernels.hpp"

namespace quenta::frontend {
namespace {

inline __m256 reverse8(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

void butterflies_scalar(float* re, float* im, std::int32_t half, std::int32_t span_half, const float* wc,
                        const float* ws) {
  for (std::int32_t g = 0; g < half; g += 2 * span_half) {
    for (std::int32_t j = 0; j < span_half; ++j) {
      const std::int32_t a = g + j;
      const std::int32_t b = a + span_half;
      const float br = wc[j] * re[b] - ws[j] * im[b];
      const float bi = wc[j] * im[b] + ws[j] * re[b];
      re[b] = re[a] - br;
      im[b] = im[a] - bi;
      re[a] = re[a] + br;
      im[a] = im[a] + bi;
    }
  }
}

void butterflies4(float* re, float* im, std::int32_t half, const float* wc, const float* ws) {
  const __m128 wr = _mm_loadu_ps(wc);
  const __m128 wi = _mm_loadu_ps(ws);
  for (std::int32_t a = 0; a < half; a += 8) {
    const __m128 ar = _mm_loadu_ps(re + a);
    const __m128 ai = _mm_loadu_ps(im + a);
    const __m128 xr = _mm_loadu_ps(re + a + 4);
    const __m128 xi = _mm_loadu_ps(im + a + 4);
    const __m128 br = _mm_sub_ps(_mm_mul_ps(wr, xr), _mm_mul_ps(wi, xi));
    const __m128 bi = _mm_add_ps(_mm_mul_ps(wr, xi), _mm_mul_ps(wi, xr));
    _mm_storeu_ps(re + a + 4, _mm_sub_ps(ar, br));
    _mm_storeu_ps(im + a + 4, _mm_sub_ps(ai, bi));
    _mm_storeu_ps(re + a, _mm_add_ps(ar, br));
    _mm_storeu_ps(im + a, _mm_add_ps(ai, bi));
  }
}

void butterflies8(float* re, float* im, std::int32_t half, std::int32_t span_half, const float* wc, const float* ws) {
  for (std::int32_t g = 0; g < half; g += 2 * span_half) {
    for (std::int32_t j = 0; j < span_half; j += 8) {
      const __m256 wr = _mm256_loadu_ps(wc + j);
      const __m256 wi = _mm256_loadu_ps(ws + j);
      float* ra = re + g + j;
      float* ia = im + g + j;
      float* rb = ra + span_half;
      float* ib = ia + span_half;
      const __m256 ar = _mm256_loadu_ps(ra);
      const __m256 ai = _mm256_loadu_ps(ia);
      const __m256 xr = _mm256_loadu_ps(rb);
      const __m256 xi = _mm256_loadu_ps(ib);
      const __m256 br = _mm256_sub_ps(_mm256_mul_ps(wr, xr), _mm256_mul_ps(wi, xi));
      const __m256 bi = _mm256_add_ps(_mm256_mul_ps(wr, xi), _mm256_mul_ps(wi, xr));
      _mm256_storeu_ps(rb, _mm256_sub_ps(ar, br));
      _mm256_storeu_ps(ib, _mm256_sub_ps(ai, bi));
      _mm256_storeu_ps(ra, _mm256_add_ps(ar, br));
      _mm256_storeu_ps(ia, _mm256_add_ps(ai, bi));
    }
  }
}

// Spans 2 and 4 on eight values at a time: the partner of each lane comes
// from a shuffle, and each lane does exactly the scalar butterfly's
// arithmetic (b' = w * Z[b]; Z[a] + b' on the a side, Z[a] - b' on the b side).
void first_two_spans(float* re, float* im, std::int32_t half, const float* wc, const float* ws) {
  // Span 2: a in even lanes, b in odd ones, w = twiddle 0.
  const __m256 w1r = _mm256_set1_ps(wc[0]);
  const __m256 w1i = _mm256_set1_ps(ws[0]);
  // Span 4: a in lanes 0-1 of each half, b in lanes 2-3, w = twiddles 0 and 1.
  const __m256 w2r = _mm256_setr_ps(wc[1], wc[2], wc[1], wc[2], wc[1], wc[2], wc[1], wc[2]);
  const __m256 w2i = _mm256_setr_ps(ws[1], ws[2], ws[1], ws[2], ws[1], ws[2], ws[1], ws[2]);
  for (std::int32_t g = 0; g < half; g += 8) {
    __m256 xr = _mm256_load_ps(re + g);
    __m256 xi = _mm256_load_ps(im + g);
    {
      const __m256 ar = _mm256_moveldup_ps(xr), ai = _mm256_moveldup_ps(xi);
      const __m256 br = _mm256_movehdup_ps(xr), bi = _mm256_movehdup_ps(xi);
      const __m256 pr = _mm256_sub_ps(_mm256_mul_ps(w1r, br), _mm256_mul_ps(w1i, bi));
      const __m256 pi = _mm256_add_ps(_mm256_mul_ps(w1r, bi), _mm256_mul_ps(w1i, br));
      xr = _mm256_blend_ps(_mm256_add_ps(ar, pr), _mm256_sub_ps(ar, pr), 0b10101010);
      xi = _mm256_blend_ps(_mm256_add_ps(ai, pi), _mm256_sub_ps(ai, pi), 0b10101010);
    }
    {
      const __m256 ar = _mm256_permute_ps(xr, 0x44), ai = _mm256_permute_ps(xi, 0x44);
      const __m256 br = _mm256_permute_ps(xr, 0xEE), bi = _mm256_permute_ps(xi, 0xEE);
      const __m256 pr = _mm256_sub_ps(_mm256_mul_ps(w2r, br), _mm256_mul_ps(w2i, bi));
      const __m256 pi = _mm256_add_ps(_mm256_mul_ps(w2r, bi), _mm256_mul_ps(w2i, br));
      xr = _mm256_blend_ps(_mm256_add_ps(ar, pr), _mm256_sub_ps(ar, pr), 0b11001100);
      xi = _mm256_blend_ps(_mm256_add_ps(ai, pi), _mm256_sub_ps(ai, pi), 0b11001100);
    }
    _mm256_store_ps(re + g, xr);
    _mm256_store_ps(im + g, xi);
  }
}

}  // namespace

void window_frame_avx2(const FrontEndTables& t, const float* x, std::int64_t n, std::int64_t start, float gain,
                       float* buffer) {
  const std::int32_t w = t.config.window_length;
  if (start < 0 || start + w > n) {
    window_frame_portable(t, x, n, start, gain, buffer);
    return;
  }
  const float* hann = t.hann_window.data();
  const float* in = x + start;
  const __m256 g = _mm256_set1_ps(gain);
  const __m256 limit = _mm256_set1_ps(65536.0f);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  std::int32_t j = 0;
  for (; j + 8 <= w; j += 8) {
    const __m256 s = _mm256_loadu_ps(in + j);
    const __m256 keep = _mm256_cmp_ps(_mm256_and_ps(s, magnitude), limit, _CMP_LT_OQ);
    const __m256 v = _mm256_mul_ps(_mm256_mul_ps(s, g), _mm256_loadu_ps(hann + j));
    _mm256_storeu_ps(buffer + j, _mm256_and_ps(v, keep));
  }
  for (; j < w; ++j) {
    const float sample = in[j];
    buffer[j] = (sample < 65536.0f && sample > -65536.0f) ? sample * gain * hann[j] : 0.0f;
  }
  for (; j < t.config.fft_size; ++j) buffer[j] = 0.0f;
}

void power_spectrum_avx2(const FrontEndTables& t, const float* frame, float* power) {
  const std::int32_t half = t.config.fft_size / 2;
  alignas(32) float re[max_fft_size / 2];
  alignas(32) float im[max_fft_size / 2];
  // Each (even, odd) sample pair moves as one 8-byte value to its
  // bit-reversed place; the pairs are then split into real and imaginary rows.
  if (half >= 8) {
    alignas(32) float interleaved[max_fft_size];
    for (std::int32_t m = 0; m < half; ++m) {
      std::memcpy(interleaved + 2 * t.bit_reverse[static_cast<std::size_t>(m)], frame + 2 * m, 2 * sizeof(float));
    }
    for (std::int32_t m = 0; m < half; m += 8) {
      const __m256 lo = _mm256_load_ps(interleaved + 2 * m);
      const __m256 hi = _mm256_load_ps(interleaved + 2 * m + 8);
      _mm256_store_ps(re + m, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                  _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8)));
      _mm256_store_ps(im + m, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                  _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0xDD)), 0xD8)));
    }
  } else {
    for (std::int32_t m = 0; m < half; ++m) {
      const std::int32_t at = t.bit_reverse[static_cast<std::size_t>(m)];
      re[at] = frame[2 * m];
      im[at] = frame[2 * m + 1];
    }
  }
  std::int32_t span_half = 1;
  if (half >= 8) {
    first_two_spans(re, im, half, t.span_twiddle_cos.data(), t.span_twiddle_sin.data());
    span_half = 4;
  }
  for (; span_half < half; span_half *= 2) {
    const float* wc = t.span_twiddle_cos.data() + (span_half - 1);
    const float* ws = t.span_twiddle_sin.data() + (span_half - 1);
    if (span_half >= 8) {
      butterflies8(re, im, half, span_half, wc, ws);
    } else if (span_half == 4) {
      butterflies4(re, im, half, wc, ws);
    } else {
      butterflies_scalar(re, im, half, span_half, wc, ws);
    }
  }

  const float* cos_k = t.twiddle_cos.data();
  const float* sin_k = t.twiddle_sin.data();
  power[0] = unpacked_power(re, im, cos_k, sin_k, half, 0);
  std::int32_t k = 1;
  const __m256 one_half = _mm256_set1_ps(0.5f);
  const __m256 minus_half = _mm256_set1_ps(-0.5f);
  for (; k + 8 <= half; k += 8) {
    // Mirror indices half-k .. half-k-7, loaded as one block and reversed.
    const __m256 rr = reverse8(_mm256_loadu_ps(re + (half - k - 7)));
    const __m256 ri = reverse8(_mm256_loadu_ps(im + (half - k - 7)));
    const __m256 ar = _mm256_loadu_ps(re + k);
    const __m256 ai = _mm256_loadu_ps(im + k);
    const __m256 er = _mm256_mul_ps(one_half, _mm256_add_ps(ar, rr));
    const __m256 ei = _mm256_mul_ps(one_half, _mm256_sub_ps(ai, ri));
    const __m256 or_ = _mm256_mul_ps(one_half, _mm256_add_ps(ai, ri));
    const __m256 oi = _mm256_mul_ps(minus_half, _mm256_sub_ps(ar, rr));
    const __m256 c = _mm256_loadu_ps(cos_k + k);
    const __m256 s = _mm256_loadu_ps(sin_k + k);
    const __m256 xr = _mm256_add_ps(er, _mm256_sub_ps(_mm256_mul_ps(c, or_), _mm256_mul_ps(s, oi)));
    const __m256 xi = _mm256_add_ps(ei, _mm256_add_ps(_mm256_mul_ps(c, oi), _mm256_mul_ps(s, or_)));
    _mm256_storeu_ps(power + k, _mm256_add_ps(_mm256_mul_ps(xr, xr), _mm256_mul_ps(xi, xi)));
  }
  for (; k <= half; ++k) power[k] = unpacked_power(re, im, cos_k, sin_k, half, k);
}

void filter_energies_avx2(const FrontEndTables& t, const float* power, float* energy) {
  for (std::int32_t m = 0; m < t.config.mel_bins; ++m) {
    const MelRange range = t.mel_ranges[static_cast<std::size_t>(m)];
    const float* weights = t.filter_weights.data() + t.filter_offsets[static_cast<std::size_t>(m)];
    const float* p = power + range.first;
    const std::int32_t count = range.end - range.first;
    std::int32_t k = 0;
    float sum = 0.0f;
    if (count >= 8) {
      __m256 acc = _mm256_setzero_ps();
      for (; k + 8 <= count; k += 8) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(weights + k), _mm256_loadu_ps(p + k)));
      }
      sum = horizontal_sum(acc);
    }
    for (; k < count; ++k) sum += weights[k] * p[k];
    energy[m] = sum;
  }
}

}  // namespace quenta::frontend
