#include "engine/model/speech_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/compute/kernels/half.hpp"

#include "engine/compute/kernels/dequantize.hpp"
#include "engine/model/directory_reader.hpp"
#include "engine/model/pool_parallel.hpp"

namespace quenta {
namespace {

// Three alphas, three biases and three projections, as consumed by read_side_group().
constexpr std::uint64_t kSideGroupTensors = 9;
// 6 norms, 5 attention matrices, 2 query and key norms, 1 gate and 3 convolution tensors make 17;
// two feed-forward records of 13 bring it to 43.
constexpr std::uint64_t kEncoderLayerTensors = 43;
// Five matrices, four norms and one gate per decoder layer.
constexpr std::uint64_t kCrossPartTensors = 10;
constexpr std::uint64_t kMemoryTensors = 4;

struct FeedForwardShape {
  std::uint32_t size, a, b;
};

// Splits s into factors a and b, with a the power of two at half the rounded-up log2. For s =
// 3072, bit_width(3071) is 12, so a = 1 << 6 = 64 and b = 48.
FeedForwardShape feed_forward_shape(std::uint32_t s) {
  const auto log2_ceil = static_cast<std::uint32_t>(std::bit_width(s - 1));
  const std::uint32_t a = 1u << (log2_ceil / 2);
  return {s, a, s / a};
}

// Must equal the number of floats read_feed_forward() writes, because arena rows lie back to back.
// For size 8 (a = 2, b = 4) and width 4 it is 40 + 3 * (4 + 16) + 32 + 64 = 196.
std::size_t feed_forward_floats(const FeedForwardShape& f, std::uint32_t width) {
  return 5 * std::size_t{f.size} + 3 * (std::size_t{f.a} * f.a + std::size_t{f.b} * f.b) + 8 * std::size_t{width} +
         8 * std::size_t{f.size};
}

// Reads the thirteen tensors of a feed-forward record into one arena row.
FeedForwardRecord read_feed_forward(DirectoryReader& reader, const FeedForwardShape& f, std::uint32_t width,
                                    float* row, const std::vector<std::int32_t>& perm_up,
                                    const std::vector<std::int32_t>& perm_mid) {
  FeedForwardRecord r;
  r.width = static_cast<std::int32_t>(width);
  r.size = static_cast<std::int32_t>(f.size);
  r.a = static_cast<std::int32_t>(f.a);
  r.b = static_cast<std::int32_t>(f.b);
  float* out = row;
  // Widens the next tensor into the row and returns where it starts. The cursor advances even when
  // the read fails, so later pointers still land inside the row; the failure itself shows up only
  // through reader.failed().
  const auto next = [&](std::initializer_list<std::uint64_t> dims, const std::uint16_t** half_view = nullptr) {
    const std::uint16_t* h = reader.half(dims);
    std::size_t count = 1;
    for (auto d : dims) count *= d;
    float* start = out;
    if (h != nullptr) {
      for (std::size_t i = 0; i < count; ++i) start[i] = half_to_float(h[i]);
    }
    if (half_view != nullptr) *half_view = h;
    out += count;
    return static_cast<const float*>(start);
  };
  r.in_scale = next({f.size});
  r.up_scale = next({f.size});
  r.up_bias = next({f.size});
  r.mid_scale = next({f.size});
  r.out_scale = next({f.size});
  r.k1_left = next({f.a, f.a});
  r.k1_right = next({f.b, f.b});
  r.k2_left = next({f.a, f.a});
  r.k2_right = next({f.b, f.b});
  r.k3_left = next({f.a, f.a});
  r.k3_right = next({f.b, f.b});
  // The router and experts are kept twice, as widened floats in the row and as the binary16
  // original in the archive.
  r.router = next({width, 8}, &r.router_half);
  r.experts = next({8, f.size}, &r.experts_half);
  // Every record shares these two vectors by raw pointer, so neither may be resized once records
  // exist.
  r.perm_up = perm_up.data();
  r.perm_mid = perm_mid.data();
  return r;
}

// 8-bit rows of a side-group projection: each row dequantised, then scaled by
// its largest magnitude.
void quantize_projection(const LevelTables& levels, const QuantMatrix& w, std::vector<std::int8_t>& rows,
                         std::vector<float>& scales) {
  const auto columns = static_cast<std::size_t>(w.columns);
  rows.resize(static_cast<std::size_t>(w.rows) * columns);
  scales.resize(static_cast<std::size_t>(w.rows));
  std::vector<float> row(columns);
  for (std::int32_t r = 0; r < w.rows; ++r) {
    dequantize_row(levels, w, r, row.data());
    float largest = 0.0f;
    for (float x : row) largest = std::max(largest, std::fabs(x));
    // An all-zero row takes scale 1 to avoid dividing by zero. With a largest magnitude of 2.54
    // the scale is 0.02, and a value of 1.0 is stored as 50.
    const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
    std::int8_t* out = rows.data() + static_cast<std::size_t>(r) * columns;
    for (std::size_t i = 0; i < columns; ++i) {
      // The range is symmetric, so -128 is never produced.
      out[i] = static_cast<std::int8_t>(std::clamp(std::lroundf(row[i] / scale), -127L, 127L));
    }
    scales[static_cast<std::size_t>(r)] = scale;
  }
}

// Starts of the six binary16 tensors, each covering all layers; read_side_group() offsets them per
// layer.
struct SideGroup {
  const std::uint16_t* alpha_pre;
  const std::uint16_t* alpha_post;
  const std::uint16_t* alpha_res;
  const std::uint16_t* bias_pre;
  const std::uint16_t* bias_post;
  const std::uint16_t* bias_res;
};

// Reads a side group of n layers over r streams and gives layer j its record.
std::vector<StreamMixRecord> read_side_group(DirectoryReader& reader, const LevelTables& levels, std::uint64_t n,
                                             std::uint64_t r, std::uint32_t width, StreamMixRows& rows) {
  SideGroup g{};
  g.alpha_pre = reader.half({n});
  g.alpha_post = reader.half({n});
  g.alpha_res = reader.half({n});
  g.bias_pre = reader.half({n, r});
  g.bias_post = reader.half({n, r});
  g.bias_res = reader.half({n, r, r});
  const QuantMatrix pre = reader.quantized(n * r, r * width);
  const QuantMatrix post = reader.quantized(n * r, r * width);
  const QuantMatrix res = reader.quantized(n * r * r, r * width);
  // Leave before converting: after a failure some pointers are null and some matrices empty, and
  // the offsets below would be meaningless.
  if (reader.failed()) return {};
  // Each projection is converted for all layers at once, so the row vectors have their final size
  // before any record points into them.
  quantize_projection(levels, pre, rows.pre, rows.pre_scales);
  quantize_projection(levels, post, rows.post, rows.post_scales);
  quantize_projection(levels, res, rows.res, rows.res_scales);

  // The records borrow from rows and from the archive, so both must outlive them and rows must not
  // be resized.
  std::vector<StreamMixRecord> records(n);
  const std::size_t row_bytes = r * width;
  for (std::size_t j = 0; j < n; ++j) {
    StreamMixRecord& m = records[j];
    m.streams = static_cast<std::int32_t>(r);
    m.width = static_cast<std::int32_t>(width);
    m.alpha_pre = g.alpha_pre + j;
    m.alpha_post = g.alpha_post + j;
    m.alpha_res = g.alpha_res + j;
    m.bias_pre = g.bias_pre + j * r;
    m.bias_post = g.bias_post + j * r;
    m.bias_res = g.bias_res + j * r * r;
    // With r = 4 and width = 256, row_bytes is 1024: layer 2 starts at 2 * 4 * 1024 = 8192 in the
    // pre rows and at 2 * 16 * 1024 = 32768 in the res rows.
    m.proj_pre = rows.pre.data() + j * r * row_bytes;
    m.proj_post = rows.post.data() + j * r * row_bytes;
    m.proj_res = rows.res.data() + j * r * r * row_bytes;
    m.scale_pre = rows.pre_scales.data() + j * r;
    m.scale_post = rows.post_scales.data() + j * r;
    m.scale_res = rows.res_scales.data() + j * r * r;
  }
  return records;
}

// Permutation values truncated to int32 must lie in 0 ... S - 1.
bool to_permutation(const std::vector<float>& values, std::uint32_t s, std::vector<std::int32_t>& out) {
  out.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // Written as a negated test so that NaN is refused too. For s = 8, -0.5 becomes 0 and 7.9
    // becomes 7, but 8.0 fails. Comparing as double keeps a large s from being rounded.
    if (!(v > -1.0f && static_cast<double>(v) < static_cast<double>(s))) return false;
    out[i] = static_cast<std::int32_t>(v);
  }
  // An empty list is a failure, not a trivial permutation.
  return !values.empty();
}

// Each round halves and rounds up, so 81 halved twice gives 41, then 21.
std::uint64_t halved_up(std::uint64_t value, std::uint64_t times) {
  for (std::uint64_t i = 0; i < times; ++i) value = (value + 1) / 2;
  return value;
}

}  // namespace

SpeechModel::SpeechModel(std::int32_t pool_threads) : pool(pool_threads) {
  kernels.parallel = parallel_on(pool);
}

bool SpeechModel::load(ArchiveCopy archive) {
  archive_ = std::move(archive);
  auto parsed = parse_archive(archive_.bytes());
  if (!parsed) return false;
  header = parsed->header;
  entries = std::move(parsed->entries);
  const ArchiveHeader& h = header;
  if (h.decoder_layers == 0) return false;
  if (h.conv_taps != 0 && h.conv_taps != 3) return false;
  if (h.tokenizer_tokens != 0 && h.tokenizer_tokens != h.vocab_size) return false;

  // Positions that do not depend on the encoder sizes.
  const std::uint64_t L = h.decoder_layers;
  const std::uint64_t K = h.memory_count;
  const std::uint64_t W = h.width;
  layer_span = h.conv_taps == 3 ? 27 : 24;
  const std::uint64_t m = L * static_cast<std::uint64_t>(layer_span);
  // Embedding and layers, side group, two permutations, memories, final norm.
  const std::uint64_t hyper_position = m + 1 + kSideGroupTensors + 2 + kMemoryTensors * K + 1;
  if (hyper_position >= entries.size()) return false;
  const TensorEntry& hyper_entry = entries[hyper_position];
  if (hyper_entry.kind != TensorKind::single || hyper_entry.rank != 1 || hyper_entry.dims[0] != 13) return false;
  const std::vector<float> hyper = copy_floats(hyper_entry.data, 13);
  const auto decoded = speech_params(std::span<const float, 13>(hyper.data(), 13), h.vocab_size);
  if (!decoded) return false;
  params = *decoded;
  const SpeechParams& p = params;

  // The directory ends right after the filterbank, apart from raw-bytes entries.
  const std::uint64_t E = static_cast<std::uint64_t>(p.encoder_layers);
  const std::uint64_t G = static_cast<std::uint64_t>(p.stem_stages);
  const std::uint64_t x = hyper_position + 1 + kCrossPartTensors * L;
  const std::uint64_t y = x + 1 + kEncoderLayerTensors * E;
  // Side group, final norm, first stem stage, two tensors per further stage.
  const std::uint64_t z = y + kSideGroupTensors + 2 + 2 * (G - 1);
  const auto raw_entries = static_cast<std::uint64_t>(
      std::ranges::count_if(entries, [](const TensorEntry& e) { return e.kind == TensorKind::raw; }));
  if (z + 2 + raw_entries != h.entry_count) return false;

  // Tables the binding needs: levels for the side-group rows.
  levels = build_level_tables(std::span<const float, 28>(h.codebook.data(), 28));
  const bool power_heads = std::has_single_bit(h.qk_head_size) && std::has_single_bit(h.v_head_size);
  cache_bits = (h.cache_code_bits >= 2 && h.cache_code_bits <= 4 && power_heads)
                   ? static_cast<std::int32_t>(h.cache_code_bits)
                   : 0;
  if (cache_bits > 0) cache_codebook = build_cache_codebook(levels, cache_bits);
  kernels.levels = &levels;
  kernels.cache = cache_codebook ? &*cache_codebook : nullptr;

  const FeedForwardShape ffn = feed_forward_shape(h.ffn_size);
  ffn_row_floats = feed_forward_floats(ffn, h.width);
  // Every arena row is stored as binary16 in the archive: a larger arena
  // cannot belong to a valid archive.
  if (ffn_row_floats * (L + 2 * E) > archive_.bytes().size() / 2) return false;
  ffn_arena.assign(ffn_row_floats * (L + 2 * E), 0.0f);
  group_scales.assign(entries.size(), {});
  code_tiles.assign(entries.size(), {});

  const std::uint64_t H = h.heads, Hk = h.kv_heads, Dk = h.qk_head_size, Dv = h.v_head_size;
  const std::uint64_t S = h.ffn_size;
  DirectoryReader r(entries, group_scales, &code_tiles);
  token_embedding = r.quantized(h.vocab_size, W);

  // Permutations first: the feed-forward records point at them.
  {
    const auto perm_at = [&](std::uint64_t position, std::vector<std::int32_t>& out) {
      const TensorEntry& e = entries[position];
      if (e.kind != TensorKind::single || e.rank != 1 || e.dims[0] != S) return false;
      return to_permutation(copy_floats(e.data, S), h.ffn_size, out);
    };
    if (!perm_at(m + 10, perm_up) || !perm_at(m + 11, perm_mid)) return false;
  }

  decoder.resize(L);
  for (std::uint64_t l = 0; l < L; ++l) {
    DecoderLayer& d = decoder[l];
    d.attn_norm = r.half({W});
    d.wq = r.quantized(H * Dk, W);
    d.wk = r.quantized(Hk * Dk, W);
    d.wv = r.quantized(Hk * Dv, W);
    if (h.conv_taps != 0) {
      const std::uint64_t M = h.conv_taps;
      const std::vector<float> q = r.half_as_floats({M, H * Dk});
      const std::vector<float> k = r.half_as_floats({M, Hk * Dk});
      const std::vector<float> v = r.half_as_floats({M, Hk * Dv});
      if (!r.failed()) {
        for (std::uint64_t row = 0; row < M; ++row) {
          d.short_conv.insert(d.short_conv.end(), q.begin() + row * H * Dk, q.begin() + (row + 1) * H * Dk);
          d.short_conv.insert(d.short_conv.end(), k.begin() + row * Hk * Dk, k.begin() + (row + 1) * Hk * Dk);
          d.short_conv.insert(d.short_conv.end(), v.begin() + row * Hk * Dv, v.begin() + (row + 1) * Hk * Dv);
        }
      }
    }
    d.q_norm = r.half({Dk});
    d.k_norm = r.half({Dk});
    d.wg = r.quantized(H * Dv, W);
    d.wo = r.quantized(W, H * Dv);
    d.attn_post_norm = r.half({W});
    const std::vector<float> gate = r.half_as_floats({1});
    d.attn_gate = gate.empty() ? 0.0f : gate[0];
    d.ffn_norm = r.half({W});
    d.ffn = read_feed_forward(r, ffn, h.width, ffn_arena.data() + l * ffn_row_floats, perm_up, perm_mid);
  }
  const auto decoder_mix = read_side_group(r, levels, L, h.decoder_streams, h.width, decoder_mix_rows);
  r.single({S});
  r.single({S});

  memories.resize(K);
  for (NgramMemory& memory : memories) {
    memory.table = r.quantized(std::uint64_t{h.memory_rows} * h.memory_slots, h.memory_slot_width);
    memory.key_proj = r.quantized(W, W);
    memory.value_proj = r.quantized(W, W);
    memory.taps = r.half_as_floats({h.memory_taps, W});
  }
  decoder_final_norm = r.half({W});
  r.single({13});

  for (DecoderLayer& d : decoder) {
    d.cross_norm = r.half({W});
    d.wq_cross = r.quantized(H * Dk, W);
    d.wk_cross = r.quantized(H * Dk, W);
    d.wv_cross = r.quantized(H * Dv, W);
    d.wg_cross = r.quantized(H * Dv, W);
    d.wo_cross = r.quantized(W, H * Dv);
    d.cross_q_norm = r.half({Dk});
    d.cross_k_norm = r.half({Dk});
    d.cross_post_norm = r.half({W});
    const std::vector<float> gate = r.half_as_floats({1});
    d.cross_gate = gate.empty() ? 0.0f : gate[0];
  }
  const std::vector<float> gain = r.half_as_floats({1});
  cross_position_gain = gain.empty() ? 0.0f : gain[0];

  encoder.resize(E);
  for (std::uint64_t e = 0; e < E; ++e) {
    EncoderLayer& c = encoder[e];
    c.ffn1_norm = r.half({W});
    c.attn_norm = r.half({W});
    c.attn_post_norm = r.half({W});
    c.conv_norm = r.half({W});
    c.conv_mid_norm = r.half({W});
    c.ffn2_norm = r.half({W});
    c.wq = r.quantized(H * Dk, W);
    c.wk = r.quantized(Hk * Dk, W);
    c.wv = r.quantized(Hk * Dv, W);
    c.wg = r.quantized(H * Dv, W);
    c.wo = r.quantized(W, H * Dv);
    c.q_norm = r.half({Dk});
    c.k_norm = r.half({Dk});
    const std::vector<float> gate = r.half_as_floats({1});
    c.attn_gate = gate.empty() ? 0.0f : gate[0];
    c.conv_in = r.quantized(2 * W, W);
    c.conv_out = r.quantized(W, W);
    c.conv_depthwise = r.half_as_floats({static_cast<std::uint64_t>(p.conv_kernel), W});
    float* rows = ffn_arena.data() + (L + 2 * e) * ffn_row_floats;
    c.ffn1 = read_feed_forward(r, ffn, h.width, rows, perm_up, perm_mid);
    c.ffn2 = read_feed_forward(r, ffn, h.width, rows + ffn_row_floats, perm_up, perm_mid);
  }
  const auto encoder_mix =
      read_side_group(r, levels, E, static_cast<std::uint64_t>(p.encoder_streams), h.width, encoder_mix_rows);
  encoder_final_norm = r.half({W});
  const auto channels = static_cast<std::uint64_t>(p.stem_channels);
  stem_first = r.half({9, channels});
  for (std::uint64_t s = 2; s <= G; ++s) {
    stem_depthwise.push_back(r.half({9, channels}));
    stem_pointwise.push_back(r.quantized(channels, channels));
  }
  stem_projection = r.quantized(W, halved_up(static_cast<std::uint64_t>(p.mel_bins), G) * channels);
  const auto bins = static_cast<std::uint64_t>(p.fft_size / 2 + 1);
  const std::vector<float> filterbank = r.single({bins, static_cast<std::uint64_t>(p.mel_bins)});
  if (r.failed()) return false;
  for (std::uint64_t l = 0; l < L; ++l) decoder[l].mix = decoder_mix[l];
  for (std::uint64_t e = 0; e < E; ++e) encoder[e].mix = encoder_mix[e];

  rotary = make_rotary_table(static_cast<int>(h.qk_head_size), h.rope_base);

  decoder_shape = DecoderShape{.layers = static_cast<std::int32_t>(h.decoder_layers),
                               .heads = static_cast<std::int32_t>(h.heads),
                               .kv_heads = static_cast<std::int32_t>(h.kv_heads),
                               .key_size = static_cast<std::int32_t>(h.qk_head_size),
                               .value_size = static_cast<std::int32_t>(h.v_head_size),
                               .width = static_cast<std::int32_t>(h.width),
                               .cache_bits = cache_bits,
                               .memories = static_cast<std::int32_t>(h.memory_count),
                               .global_layer_mask = h.global_layer_mask,
                               .local_window = static_cast<std::int32_t>(std::min<std::uint32_t>(h.local_window, INT32_MAX)),
                               .max_positions = static_cast<std::int32_t>(std::min<std::uint32_t>(h.max_positions, INT32_MAX)),
                               .window_limit = static_cast<std::int32_t>(std::min<std::uint32_t>(h.window_cap, INT32_MAX)),
                               .short_conv = h.conv_taps != 0};
  memory = make_decoder_memory(decoder_shape);
  caches.shape = CacheShape{.key_size = decoder_shape.key_size,
                            .value_size = decoder_shape.value_size,
                            .bits = cache_bits};

  auto tables = build_front_end_tables(FrontEndConfig{.mel_bins = p.mel_bins,
                                                      .fft_size = p.fft_size,
                                                      .window_length = p.window_length,
                                                      .hop_length = p.hop_length},
                                       filterbank);
  if (!tables) return false;
  front_end = std::move(*tables);
  return true;
}

bool SpeechModel::load_vocabulary() {
  const TensorEntry* blob = first_raw_entry(entries);
  if (blob == nullptr) return false;
  auto loaded = Tokenizer::load({blob->data, blob->size}, header.vocab_size);
  if (!loaded) return false;
  tokenizer = std::move(*loaded);
  // Looks up the languages in the tokenizer just installed. If this fails, tokenizer has already
  // been replaced but languages is unchanged.
  auto codes = language_list(tokenizer, params.first_language);
  if (!codes) return false;
  languages = std::move(*codes);
  return true;
}

}  // namespace quenta
