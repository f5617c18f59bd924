#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/compute/frontend/kernels.hpp"
#include "engine/compute/frontend/tables.hpp"
#include "engine/compute/kernels/parallel.hpp"

namespace quenta {

// Per-utterance outputs; storage is kept and resized from clip to clip.
struct FrontEndOutput {
  std::vector<float> features;         // frame_count x mel_bins, frame-major
  std::vector<float> frame_energy_db;  // frame_count
  std::int32_t frame_count = 0;
};

// The gain that brings the 99th-percentile RMS of blocks of 2 * hop samples
// to 0.1; 1 for fewer than one block or a near-silent signal. Samples of
// magnitude 65536 or more, and non-finite ones, count as 0.
float input_gain(const float* samples, std::size_t n, std::int32_t hop_length,
                 const Parallel& parallel = Parallel{});

// Normalised log-mel features and per-frame speech-band energy of n samples
// (n may be 0). Frames, then bins, run as parallel loops.
void compute_features(const FrontEndTables& tables, const float* samples, std::size_t n, FrontEndOutput& out,
                      const Parallel& parallel);

// The same with an explicit choice of per-frame kernels (for tests and
// benchmarks); compute_features uses the best the processor supports.
void compute_features_with(const frontend::Kernels& kernels, const FrontEndTables& tables, const float* samples,
                           std::size_t n, FrontEndOutput& out, const Parallel& parallel);

// Spread in dB between the 99th and 10th percentile frame energies; 0 with
// fewer than two frames.
float speech_dynamic_range(const FrontEndOutput& out);

}  // namespace quenta
