#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/model/archive_copy.hpp"
#include "engine/compute/blocks/records.hpp"
#include "engine/compute/frontend/frontend.hpp"
#include "engine/compute/frontend/tables.hpp"
#include "engine/compute/kernels/context.hpp"
#include "engine/compute/kernels/level_tables.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"
#include "engine/compute/kernels/rope.hpp"
#include "engine/compute/decoder/decoder_work.hpp"
#include "engine/compute/encoder/encoder_work.hpp"
#include "engine/compute/memory/attention_cache.hpp"
#include "engine/compute/memory/cache_budget.hpp"
#include "engine/compute/memory/lineage.hpp"
#include "engine/compute/memory/sequence_memory.hpp"
#include "engine/thread_pool/thread_pool.hpp"
#include "engine/tokenizer/tokenizer.hpp"

namespace quenta {

// Encoder and front-end sizes from the speech hyperparameter tensor.
struct SpeechParams {
  std::int32_t first_language = 0;
  std::int32_t encoder_layers = 0;   // E
  std::int32_t encoder_streams = 0;  // R'
  std::int32_t conv_kernel = 0;      // Kc
  std::int32_t stem_channels = 0;    // Ch
  std::int32_t stem_stages = 0;      // G
  std::int32_t mel_bins = 0;         // F
  std::int32_t fft_size = 0;         // N
  std::int32_t window_length = 0;
  std::int32_t hop_length = 0;
};

using HalfVector = const std::uint16_t*;  // binary16 values read in place

struct DecoderLayer {
  HalfVector attn_norm = nullptr;
  QuantMatrix wq, wk, wv;
  std::vector<float> short_conv;  // M rows of H*Dk + Hk*Dk + Hk*Dv (M > 0 only)
  HalfVector q_norm = nullptr;
  HalfVector k_norm = nullptr;
  QuantMatrix wg, wo;
  HalfVector attn_post_norm = nullptr;
  float attn_gate = 0.0f;
  HalfVector ffn_norm = nullptr;
  FeedForwardRecord ffn;

  HalfVector cross_norm = nullptr;
  QuantMatrix wq_cross, wk_cross, wv_cross, wg_cross, wo_cross;
  HalfVector cross_q_norm = nullptr;
  HalfVector cross_k_norm = nullptr;
  HalfVector cross_post_norm = nullptr;
  float cross_gate = 0.0f;

  StreamMixRecord mix;
};

struct EncoderLayer {
  HalfVector ffn1_norm = nullptr;
  HalfVector attn_norm = nullptr;
  HalfVector attn_post_norm = nullptr;
  HalfVector conv_norm = nullptr;
  HalfVector conv_mid_norm = nullptr;
  HalfVector ffn2_norm = nullptr;
  QuantMatrix wq, wk, wv, wg, wo;
  HalfVector q_norm = nullptr;
  HalfVector k_norm = nullptr;
  float attn_gate = 0.0f;
  QuantMatrix conv_in, conv_out;
  std::vector<float> conv_depthwise;  // Kc x W
  FeedForwardRecord ffn1, ffn2;
  StreamMixRecord mix;
};

struct NgramMemory {
  QuantMatrix table, key_proj, value_proj;
  std::vector<float> taps;  // taps x W
};

// The three projections of a side group as 8-bit rows, one float scale per row.
struct StreamMixRows {
  std::vector<std::int8_t> pre, post, res;
  std::vector<float> pre_scales, post_scales, res_scales;
};

// A loaded speech model. Owns the archive copy; every view points into it.
class SpeechModel {
 public:
  // Sizes and starts the thread pool; throws std::system_error when a worker
  // cannot be started.
  explicit SpeechModel(std::int32_t pool_threads);
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;

  // Takes the archive copy and builds every view and table; false when any
  // check fails (the model must then be discarded).
  bool load(ArchiveCopy archive);

  // The vocabulary and language list, from the first raw-bytes entry.
  bool load_vocabulary();

  ArchiveHeader header;
  SpeechParams params;
  std::vector<TensorEntry> entries;
  std::int32_t layer_span = 24;  // directory positions per decoder layer

  QuantMatrix token_embedding;
  std::vector<DecoderLayer> decoder;
  std::vector<EncoderLayer> encoder;
  HalfVector decoder_final_norm = nullptr;
  std::vector<std::int32_t> perm_up, perm_mid;
  std::vector<NgramMemory> memories;
  float cross_position_gain = 0.0f;
  HalfVector encoder_final_norm = nullptr;
  HalfVector stem_first = nullptr;                 // 9 x Ch
  std::vector<HalfVector> stem_depthwise;          // stages 2 ... G, 9 x Ch each
  std::vector<QuantMatrix> stem_pointwise;         // stages 2 ... G, Ch x Ch each
  QuantMatrix stem_projection;                     // W x Fg*Ch

  std::vector<float> ffn_arena;  // one row per feed-forward record
  std::size_t ffn_row_floats = 0;
  StreamMixRows decoder_mix_rows, encoder_mix_rows;

  LevelTables levels;
  std::int32_t cache_bits = 0;  // J
  std::optional<CacheCodebook> cache_codebook;
  std::vector<std::vector<float>> group_scales;  // by directory position; empty when unregistered
  std::vector<std::vector<std::uint8_t>> code_tiles;  // by directory position: 4-bit codes laid out for the kernels
  RotaryTable rotary;
  DecoderShape decoder_shape;
  FrontEndTables front_end;
  FrontEndOutput features;  // per clip, reused

  // Activation memory: the decoder's windows, slot tables and bound
  // hypothesis, the encoder and cross-attention caches, the work buffers.
  DecoderMemory memory;
  PipelineCaches caches;
  EncoderWork encoder_work;
  DecoderWork decoder_work;
  std::vector<SequenceState> sequences;  // the decoding loop's hypotheses, kept between clips
  Lineage lineage;                       // what the decoding loop's positions computed, kept between clips

  Tokenizer tokenizer;
  std::vector<std::string> languages;

  ThreadPool pool;
  KernelContext kernels;

 private:
  ArchiveCopy archive_;
};

// Decodes and checks the 13 hyperparameters.
std::optional<SpeechParams> speech_params(std::span<const float, 13> h, std::uint32_t vocab_size);

}  // namespace quenta
