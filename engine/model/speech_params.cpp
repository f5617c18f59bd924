/*
 * Decodes the 13 hyperparameter floats into SpeechParams, or refuses them all. Slots 0, 1 and 9
 * must equal fixed values and are not kept; the rest are truncated towards zero and then checked
 * together. SpeechModel::load() derives tensor positions and shapes from the result.
 */
#include <bit>
#include <cmath>

#include "engine/model/speech_model.hpp"

namespace quenta {
namespace {

// float -> int32 by truncation; nullopt where the conversion is undefined.
std::optional<std::int32_t> truncate(float v) {
  // NaN fails both comparisons and is refused; 2147483648.0f is the first float above the int32
  // range.
  if (!(v > -2147483649.0f && v < 2147483648.0f)) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::optional<SpeechParams> speech_params(std::span<const float, 13> h, std::uint32_t vocab_size) {
  if (h[0] != 3246.0f || h[1] != 1.0f || h[9] != 16000.0f) return std::nullopt;
  std::array<std::int32_t, 13> v{};
  for (std::size_t i = 2; i < 13; ++i) {
    if (i == 9) continue;
    const auto t = truncate(h[i]);
    if (!t) return std::nullopt;
    v[i] = *t;
  }
  SpeechParams p{.first_language = v[2],
                 .encoder_layers = v[3],
                 .encoder_streams = v[4],
                 .conv_kernel = v[5],
                 .stem_channels = v[6],
                 .stem_stages = v[7],
                 .mel_bins = v[8],
                 .fft_size = v[10],
                 .window_length = v[11],
                 .hop_length = v[12]};
  // Order matters: window_length is at least 2 and at most fft_size, so fft_size is positive
  // before its unsigned cast. A window of 400 fits an fft_size of 512.
  const bool valid =
      p.first_language > 0 && static_cast<std::uint32_t>(p.first_language) < vocab_size &&
      p.encoder_layers > 0 && p.encoder_streams >= 1 && p.encoder_streams <= 8 && p.conv_kernel > 0 &&
      p.stem_channels > 0 && p.stem_stages >= 1 && p.stem_stages <= 4 && p.mel_bins > 0 &&
      p.hop_length > 0 && p.window_length >= 2 && p.window_length <= p.fft_size && p.fft_size <= 1024 &&
      std::has_single_bit(static_cast<std::uint32_t>(p.fft_size));
  if (!valid) return std::nullopt;
  return p;
}

}  // namespace quenta
