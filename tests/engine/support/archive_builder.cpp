#include "tests/engine/support/archive_builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace quenta::testing {
namespace {

// Low byte first, so 0x7E00 is stored as 00 7E.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Writes in place and low byte first whatever the host's byte order. The caller provides four
// writable bytes.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  // The address is taken after the resize, which may have moved the buffer.
  put_u32(out.data() + out.size() - 4, v);
}

// The low word goes first, which keeps all eight bytes in little-endian order.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v));
  put_u32(out + 4, static_cast<std::uint32_t>(v >> 32));
}

// Unused dimensions stay 0 and those past the fourth are dropped, while make_tensor still records
// the full count as the rank.
std::array<std::uint32_t, 4> to_dims(const std::vector<std::uint32_t>& dims) {
  std::array<std::uint32_t, 4> out{};
  for (std::size_t i = 0; i < dims.size() && i < 4; ++i) out[i] = dims[i];
  return out;
}

ArchiveTensor make_tensor(std::uint8_t kind, const std::vector<std::uint32_t>& dims) {
  ArchiveTensor t;
  t.kind = kind;
  t.rank = static_cast<std::uint8_t>(dims.size());
  t.dims = to_dims(dims);
  return t;
}

// An empty list counts as one element, and a zero dimension makes the product zero.
std::size_t element_count(const std::vector<std::uint32_t>& dims) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

}  // namespace

std::uint16_t float_to_half(float value) {
  // Round to nearest even through the binary16 grid; enough for test data.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // Moves the sign from bit 31 to bit 15. Reading it from the bits rather than by comparison keeps
  // the sign of -0.0.
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const float magnitude = std::fabs(value);
  if (std::isnan(value)) return static_cast<std::uint16_t>(sign | 0x7E00u);
  // 65520 lies halfway between the largest half, 65504, and 65536. Ties go to the even neighbour,
  // so from here on the result is infinity.
  if (magnitude >= 65520.0f) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (magnitude < 6.103515625e-05f) {  // subnormal range: multiples of 2^-24
    // A value just under the limit can round up to 1024. That sets the lowest exponent bit and so
    // encodes the smallest normal half, with no special case needed.
    const auto m = static_cast<std::uint32_t>(std::nearbyint(magnitude * 16777216.0f));
    return static_cast<std::uint16_t>(sign | m);
  }
  int exponent = 0;
  const float fraction = std::frexp(magnitude, &exponent);  // [0.5, 1)
  // For 1.5, frexp gives 0.75 and exponent 1. The mantissa is (1.5 - 1) * 1024 = 512, the stored
  // exponent is 1 + 14 = 15, and the result is 0x3E00.
  auto mantissa = static_cast<std::uint32_t>(std::nearbyint((fraction * 2.0f - 1.0f) * 1024.0f));
  // Rounding can carry out of the ten mantissa bits: 1.9999 rounds to 1024, which becomes mantissa
  // 0 with the next exponent and encodes 2.0.
  if (mantissa == 1024) {
    mantissa = 0;
    ++exponent;
  }
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent + 14) << 10) | mantissa);
}

// The data length follows from values alone, so callers keep its size equal to the product of dims
// when they want a consistent tensor.
ArchiveTensor half_tensor(std::vector<std::uint32_t> dims, const std::vector<float>& values) {
  ArchiveTensor t = make_tensor(1, dims);
  for (float v : values) put_u16(t.data, float_to_half(v));
  return t;
}

ArchiveTensor half_tensor(std::vector<std::uint32_t> dims, std::mt19937& rng, float spread) {
  std::uniform_real_distribution<float> dist(-spread, spread);
  // Counts the elements before dims is moved into the call below.
  std::vector<float> values(element_count(dims));
  for (float& v : values) v = dist(rng);
  return half_tensor(std::move(dims), values);
}

ArchiveTensor single_tensor(std::vector<std::uint32_t> dims, const std::vector<float>& values) {
  ArchiveTensor t = make_tensor(2, dims);
  // Copies the exact bit pattern, so NaN and fractional test values reach the loader unchanged.
  for (float v : values) put_u32(t.data, std::bit_cast<std::uint32_t>(v));
  return t;
}

ArchiveTensor quantized_tensor(std::uint32_t rows, std::uint32_t columns, std::int32_t code,
                               std::mt19937& rng) {
  ArchiveTensor t = make_tensor(3, {rows, columns});
  t.code = code;
  // Rounds up, so a row shorter than a group still takes a whole group of code bytes and one
  // scale. The 8-column stem projection is such a case.
  const std::size_t groups = (columns + kQuantGroupSize - 1) / kQuantGroupSize;
  const auto group_bytes = static_cast<std::size_t>(quantized_group_bytes(code));
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(0.001f, 0.05f);
  // The codes of all rows come first and the scales follow as one block, with one half-precision
  // value per group. The distribution draws int because the standard does not allow it over 8-bit
  // types.
  for (std::size_t i = 0; i < rows * groups * group_bytes; ++i) t.data.push_back(static_cast<std::uint8_t>(byte(rng)));
  // Scales start at 0.001, well inside the normal half range, so none rounds to zero.
  for (std::size_t i = 0; i < rows * groups; ++i) put_u16(t.data, float_to_half(scale(rng)));
  return t;
}

ArchiveTensor raw_tensor(std::vector<std::uint8_t> bytes) {
  ArchiveTensor t = make_tensor(4, {});
  t.data = std::move(bytes);
  return t;
}

// The values fit together: 2 heads of 32 make the width of 64. Callers overwrite the vocabulary
// size with their real token count, because the embedding's row count must agree with it.
ArchiveHeader valid_header() {
  ArchiveHeader h;
  h.format_tag = kFormatTagV2;
  h.codebook_words = kCodebookWords;
  h.cache_code_bits = 4;
  h.vocab_size = 300;
  h.width = 64;
  h.heads = 2;
  h.kv_heads = 1;
  h.decoder_layers = 2;
  h.qk_head_size = 32;
  h.v_head_size = 32;
  h.max_positions = 64;
  h.ffn_size = 64;
  h.decoder_streams = 2;
  h.global_layer_mask = 1;
  h.rope_base = 10000.0f;
  // Sorted, roughly normal reconstruction levels for the 2-, 3- and 4-bit codes.
  const float two[4] = {-1.5f, -0.45f, 0.45f, 1.5f};
  // The three code widths share one array: 4 levels from word 0, 8 from word 4 and 16 from word
  // 12. The evenly spaced ones run from -2 to 2 and from -2.5 to 2.5.
  for (int i = 0; i < 4; ++i) h.codebook[i] = two[i];
  for (int i = 0; i < 8; ++i) h.codebook[4 + i] = -2.0f + 4.0f * static_cast<float>(i) / 7.0f;
  for (int i = 0; i < 16; ++i) h.codebook[12 + i] = -2.5f + 5.0f * static_cast<float>(i) / 15.0f;
  return h;
}

void set_memories(ArchiveHeader& h, std::uint32_t count) {
  h.memory_count = count;
  // With no memories the other memory fields keep their earlier values.
  if (count == 0) return;
  h.memory_rows = 2;
  h.memory_slot_width = 32;
  h.memory_slots = 4;
  h.memory_taps = 2;
  h.memory_tap_spacing = 1;
  h.memory_groups = 2;
  h.memory_orders = {2, 3, 0, 0};
  // With two decoder layers, three memories land on layers 0, 1 and 0, so layers may repeat. The
  // loop stops at the end of the array, though memory_count keeps the number asked for.
  for (std::uint32_t k = 0; k < count && k < h.memory_layers.size(); ++k) h.memory_layers[k] = k % h.decoder_layers;
}

// Fields are packed without padding: the 64-bit mask sits at byte 68, which is not a multiple of
// 8. Fixed offsets and bytewise writes therefore replace a copy of the struct. The buffer must
// hold 196 bytes, as the last field starts at 192.
void write_header(const ArchiveHeader& h, std::uint8_t* p) {
  put_u32(p + 0, h.format_tag);
  put_u32(p + 4, h.entry_count);
  put_u32(p + 8, h.codebook_words);
  put_u32(p + 12, h.window_cap);
  put_u32(p + 16, h.cache_code_bits);
  put_u32(p + 20, h.vocab_size);
  put_u32(p + 24, h.tokenizer_tokens);
  put_u32(p + 28, h.width);
  put_u32(p + 32, h.heads);
  put_u32(p + 36, h.kv_heads);
  put_u32(p + 40, h.decoder_layers);
  put_u32(p + 44, h.qk_head_size);
  put_u32(p + 48, h.v_head_size);
  put_u32(p + 52, h.max_positions);
  put_u32(p + 56, h.ffn_size);
  put_u32(p + 60, h.decoder_streams);
  put_u32(p + 64, h.local_window);
  put_u64(p + 68, h.global_layer_mask);
  put_u32(p + 76, h.conv_taps);
  put_u32(p + 80, h.memory_rows);
  put_u32(p + 84, h.memory_slot_width);
  put_u32(p + 88, h.memory_slots);
  put_u32(p + 92, h.memory_taps);
  put_u32(p + 96, h.memory_tap_spacing);
  put_u32(p + 100, h.memory_seed_stride);
  put_u32(p + 104, h.memory_groups);
  for (int i = 0; i < 4; ++i) put_u32(p + 108 + 4 * i, h.memory_orders[static_cast<std::size_t>(i)]);
  put_u32(p + 124, h.memory_count);
  for (int i = 0; i < 16; ++i) put_u32(p + 128 + 4 * i, h.memory_layers[static_cast<std::size_t>(i)]);
  put_u32(p + 192, std::bit_cast<std::uint32_t>(h.rope_base));
}

std::vector<std::uint8_t> ArchiveBuilder::build() const {
  const std::size_t directory_end = kDirectoryOffset + kEntryBytes * tensors.size();
  // Header, codebook and directory are reserved as zeros up front so that data offsets start after
  // them. Bytes written by none of the code below stay zero.
  std::vector<std::uint8_t> out(directory_end, 0);
  ArchiveHeader h = header;
  // An override changes only the count stated in the header; the directory still has a slot for
  // each tensor. That allows archives whose count is wrong.
  h.entry_count = entry_count.value_or(static_cast<std::uint32_t>(tensors.size()));
  write_header(h, out.data());
  for (std::size_t i = 0; i < kCodebookWords; ++i) {
    put_u32(out.data() + kHeaderBytes + 4 * i, std::bit_cast<std::uint32_t>(h.codebook[i]));
  }
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const ArchiveTensor& t = tensors[i];
    std::uint64_t offset = t.offset.value_or(0);
    // A tensor with a given offset gets a directory entry only. Its data is not appended, so the
    // entry can point anywhere, even past the end.
    if (!t.offset) {
      // Rounds the end of the file up to the next multiple: with alignment 16, size 100 becomes
      // 112. The alignment must not be zero, and it applies to file offsets, not to memory
      // addresses.
      out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
      offset = out.size();
      out.insert(out.end(), t.data.begin(), t.data.end());
    }
    // Computed after the data is appended, since growing the vector may move it and leave an
    // earlier pointer dangling.
    std::uint8_t* e = out.data() + kDirectoryOffset + kEntryBytes * i;
    e[0] = t.kind;
    e[1] = t.rank;
    for (int d = 0; d < 4; ++d) put_u32(e + 4 + 4 * d, t.dims[static_cast<std::size_t>(d)]);
    put_u64(e + 20, offset);
    // The stated size can differ from the bytes stored, to describe truncated or oversized
    // entries.
    put_u64(e + 28, t.size.value_or(t.data.size()));
    put_u32(e + 36, t.group_size);
    put_u32(e + 40, static_cast<std::uint32_t>(t.code));
  }
  return out;
}

// A fixed start of 24 bytes (five words, two flags, two zero bytes) is followed by one record per
// token: score, kind, text length and text. Records have no terminator, so a reader finds the next
// one only through the length.
std::vector<std::uint8_t> vocabulary_blob(const VocabLayout& layout) {
  std::vector<std::uint8_t> out;
  put_u32(out, layout.count.value_or(static_cast<std::uint32_t>(layout.tokens.size())));
  put_u32(out, layout.special_a);
  put_u32(out, layout.end_id);
  put_u32(out, layout.start_id);
  put_u32(out, layout.unknown_id);
  out.push_back(layout.add_prefix ? 1 : 0);
  out.push_back(layout.byte_fallback ? 1 : 0);
  out.push_back(0);
  out.push_back(0);
  for (const VocabToken& token : layout.tokens) {
    put_u32(out, std::bit_cast<std::uint32_t>(token.score));
    out.push_back(token.kind);
    // The length field has 16 bits, so a token's text must stay below 65536 bytes.
    put_u16(out, static_cast<std::uint16_t>(token.text.size()));
    out.insert(out.end(), token.text.begin(), token.text.end());
  }
  return out;
}

VocabLayout sample_vocabulary(const std::vector<std::string>& words,
                            const std::vector<std::string>& languages) {
  VocabLayout layout;
  // These ids are the positions of the first three tokens pushed below, so the two must change
  // together.
  layout.end_id = 2;
  layout.start_id = 1;
  layout.unknown_id = 0;
  layout.tokens.push_back({"<unk>", 0.0f, 2});
  layout.tokens.push_back({"<s>", 0.0f, 1});
  layout.tokens.push_back({"</s>", 0.0f, 1});
  // The hexadecimal form always has two digits, as in <0x0A>. The token for byte b gets id 3 + b,
  // and ordinary words start at 259.
  for (int b = 0; b < 256; ++b) layout.tokens.push_back({fmt::format("<0x{:02X}>", b), 0.0f, 4});
  float score = -1.0f;
  for (const std::string& word : words) {
    layout.tokens.push_back({word, score, 0});
    // Scores run -1, -1.25, -1.5 and so on, so earlier words in the list rank higher.
    score -= 0.25f;
  }
  // Languages go last so that speech_layout can find the first one by subtracting their number
  // from the vocabulary size.
  for (const std::string& code : languages) layout.tokens.push_back({"<|" + code + "|>", 0.0f, 1});
  return layout;
}

namespace {

// Shapes follow the hyperparameters; values the model must refuse anyway
// (NaN, negative, huge) lay out as one.
std::uint32_t hyper_u32(const SpeechArchiveLayout& layout, std::size_t i) {
  const float v = layout.hyper.at(i);
  // NaN fails both comparisons and so gives 1, which also avoids an undefined conversion to
  // integer. Zero stays zero, and fractions are cut off.
  return v >= 0.0f && v <= 4096.0f ? static_cast<std::uint32_t>(v) : 1u;
}

void add_feed_forward(std::vector<ArchiveTensor>& out, std::uint32_t width, std::uint32_t s,
                      std::mt19937& rng) {
  // Splits s into two factors as near to equal as powers of two allow: 64 gives 8 and 8, 128 gives
  // 8 and 16. Their product is s only when s is a power of two.
  const auto log2_ceil = static_cast<std::uint32_t>(std::bit_width(s - 1));
  const std::uint32_t a = 1u << (log2_ceil / 2);
  const std::uint32_t b = s / a;
  for (int i = 0; i < 5; ++i) out.push_back(half_tensor({s}, rng));
  for (int i = 0; i < 3; ++i) {
    out.push_back(half_tensor({a, a}, rng));
    out.push_back(half_tensor({b, b}, rng));
  }
  out.push_back(half_tensor({width, 8}, rng));
  out.push_back(half_tensor({8, s}, rng));
}

// Pushes nine tensors, one set for the whole stack rather than one per layer, so the layer number
// is the leading index. With 2 layers, 2 streams and width 64, the first two projections have 4
// rows of 128 and the third has 8. Decoder and encoder each get their own set.
void add_side_group(std::vector<ArchiveTensor>& out, std::uint32_t layers, std::uint32_t streams,
                    std::uint32_t width, std::mt19937& rng) {
  out.push_back(half_tensor({layers}, rng));
  out.push_back(half_tensor({layers}, rng));
  out.push_back(half_tensor({layers}, rng));
  out.push_back(half_tensor({layers, streams}, rng));
  out.push_back(half_tensor({layers, streams}, rng));
  out.push_back(half_tensor({layers, streams, streams}, rng));
  out.push_back(quantized_tensor(layers * streams, streams * width, 4, rng));
  out.push_back(quantized_tensor(layers * streams, streams * width, 2, rng));
  out.push_back(quantized_tensor(layers * streams * streams, streams * width, 5, rng));
}

void add_attention(std::vector<ArchiveTensor>& out, const ArchiveHeader& h, std::uint32_t kv_heads,
                   std::optional<std::int32_t> code, std::mt19937& rng) {
  const std::uint32_t w = h.width;
  out.push_back(quantized_tensor(h.heads * h.qk_head_size, w, code.value_or(4), rng));   // wq
  out.push_back(quantized_tensor(kv_heads * h.qk_head_size, w, code.value_or(0), rng));  // wk
  out.push_back(quantized_tensor(kv_heads * h.v_head_size, w, code.value_or(3), rng));   // wv
}

}  // namespace

SpeechArchiveLayout speech_layout(std::uint32_t conv_taps, std::uint32_t memories) {
  SpeechArchiveLayout layout;
  // The three leading bytes are U+2581 in UTF-8, the mark SentencePiece puts at the start of a
  // word.
  layout.vocabulary = sample_vocabulary({"\xE2\x96\x81hello", "\xE2\x96\x81world", "he", "ll", "lo"},
                                      kLirraLanguages);
  ArchiveHeader& h = layout.header;
  // Derived from the finished token list, 3 + 256 + 5 + 7 = 271, and needed before the first
  // language id can be computed from it.
  h.vocab_size = static_cast<std::uint32_t>(layout.vocabulary.tokens.size());
  h.conv_taps = conv_taps;
  set_memories(h, memories);
  const auto first_language = static_cast<float>(h.vocab_size - kLirraLanguages.size());
  // The third value becomes 264. Encoder layers, streams, kernel, channels and stages follow it as
  // 1, 2, 3, 4 and 2, with 8 mel bins and an FFT size of 16 further on.
  layout.hyper = {3246.0f, 1.0f, first_language, 1.0f, 2.0f, 3.0f, 4.0f,
                2.0f,    8.0f, 16000.0f,       16.0f, 16.0f, 8.0f};
  return layout;
}

ArchiveBuilder speech_archive(const SpeechArchiveLayout& layout) {
  std::mt19937 rng(layout.seed);
  ArchiveBuilder builder;
  builder.header = layout.header;
  const ArchiveHeader& h = layout.header;
  auto& t = builder.tensors;
  const std::uint32_t w = h.width;
  const std::uint32_t qk = h.heads * h.qk_head_size;
  const std::uint32_t hv = h.heads * h.v_head_size;

  t.push_back(quantized_tensor(h.vocab_size, w, 2, rng));  // token embedding
  for (std::uint32_t l = 0; l < h.decoder_layers; ++l) {
    t.push_back(half_tensor({w}, rng));
    add_attention(t, h, h.kv_heads, layout.projection_code, rng);
    if (h.conv_taps != 0) {
      t.push_back(half_tensor({h.conv_taps, qk}, rng));
      t.push_back(half_tensor({h.conv_taps, h.kv_heads * h.qk_head_size}, rng));
      t.push_back(half_tensor({h.conv_taps, h.kv_heads * h.v_head_size}, rng));
    }
    t.push_back(half_tensor({h.qk_head_size}, rng));
    t.push_back(half_tensor({h.qk_head_size}, rng));
    t.push_back(quantized_tensor(hv, w, layout.projection_code.value_or(4), rng));  // wg
    t.push_back(quantized_tensor(w, hv, 1, rng));                                    // wo
    t.push_back(half_tensor({w}, rng));
    t.push_back(half_tensor({1}, rng));
    t.push_back(half_tensor({w}, rng));
    add_feed_forward(t, w, h.ffn_size, rng);
  }
  add_side_group(t, h.decoder_layers, h.decoder_streams, w, rng);

  std::vector<float> perm(h.ffn_size);
  for (std::uint32_t i = 0; i < h.ffn_size; ++i) perm[i] = static_cast<float>((i * 7 + 3) % h.ffn_size);
  t.push_back(single_tensor({h.ffn_size}, layout.perm_up.value_or(perm)));
  std::reverse(perm.begin(), perm.end());
  t.push_back(single_tensor({h.ffn_size}, perm));

  for (std::uint32_t k = 0; k < h.memory_count; ++k) {
    t.push_back(quantized_tensor(h.memory_rows * h.memory_slots, h.memory_slot_width, 4, rng));
    t.push_back(quantized_tensor(w, w, 4, rng));
    t.push_back(quantized_tensor(w, w, 4, rng));
    t.push_back(half_tensor({h.memory_taps, w}, rng));
  }
  t.push_back(half_tensor({w}, rng));  // decoder final norm
  t.push_back(single_tensor({13}, layout.hyper));

  for (std::uint32_t l = 0; l < h.decoder_layers; ++l) {
    t.push_back(half_tensor({w}, rng));
    t.push_back(quantized_tensor(qk, w, 4, rng));
    t.push_back(quantized_tensor(qk, w, 4, rng));
    t.push_back(quantized_tensor(hv, w, 4, rng));
    t.push_back(quantized_tensor(hv, w, 4, rng));
    t.push_back(quantized_tensor(w, hv, 4, rng));
    t.push_back(half_tensor({h.qk_head_size}, rng));
    t.push_back(half_tensor({h.qk_head_size}, rng));
    t.push_back(half_tensor({w}, rng));
    t.push_back(half_tensor({1}, rng));
  }
  t.push_back(half_tensor({1}, rng));  // cross-position gain

  const std::uint32_t encoder_layers = hyper_u32(layout, 3);
  const std::uint32_t encoder_streams = hyper_u32(layout, 4);
  const std::uint32_t kernel = hyper_u32(layout, 5);
  const std::uint32_t channels = hyper_u32(layout, 6);
  const std::uint32_t stages = hyper_u32(layout, 7);
  const std::uint32_t mel_bins = hyper_u32(layout, 8);
  const std::uint32_t fft = hyper_u32(layout, 10);
  for (std::uint32_t e = 0; e < encoder_layers; ++e) {
    for (int i = 0; i < 6; ++i) t.push_back(half_tensor({w}, rng));
    add_attention(t, h, h.kv_heads, layout.projection_code, rng);
    t.push_back(quantized_tensor(hv, w, layout.projection_code.value_or(4), rng));  // wg
    t.push_back(quantized_tensor(w, hv, 4, rng));                                    // wo
    t.push_back(half_tensor({h.qk_head_size}, rng));
    t.push_back(half_tensor({h.qk_head_size}, rng));
    t.push_back(half_tensor({1}, rng));
    t.push_back(quantized_tensor(2 * w, w, 4, rng));
    t.push_back(quantized_tensor(w, w, 4, rng));
    t.push_back(half_tensor({kernel, w}, rng));
    add_feed_forward(t, w, h.ffn_size, rng);
    add_feed_forward(t, w, h.ffn_size, rng);
  }
  add_side_group(t, encoder_layers, encoder_streams, w, rng);
  t.push_back(half_tensor({w}, rng));
  t.push_back(half_tensor({9, channels}, rng));
  std::uint32_t bins = mel_bins;
  for (std::uint32_t s = 2; s <= stages; ++s) {
    t.push_back(half_tensor({9, channels}, rng));
    t.push_back(quantized_tensor(channels, channels, 4, rng));
  }
  for (std::uint32_t s = 0; s < stages; ++s) bins = (bins + 1) / 2;
  t.push_back(quantized_tensor(w, bins * channels, 4, rng));
  // Filter m weighs FFT bins m + 1 and m + 2 (mel index fastest).
  std::vector<float> filterbank((fft / 2 + 1) * mel_bins, 0.0f);
  std::uniform_real_distribution<float> weight(0.5f, 1.0f);
  for (std::uint32_t m = 0; m < mel_bins; ++m) {
    for (std::uint32_t k = m + 1; k <= m + 2 && k <= fft / 2; ++k) filterbank[k * mel_bins + m] = weight(rng);
  }
  t.push_back(single_tensor({fft / 2 + 1, mel_bins}, filterbank));
  if (layout.extra_tensor_before_vocabulary) t.push_back(half_tensor({w}, rng));
  t.push_back(raw_tensor(vocabulary_blob(layout.vocabulary)));
  return builder;
}

ArchiveBuilder language_model_archive(const VocabLayout& vocabulary) {
  std::mt19937 rng(7);
  ArchiveBuilder builder;
  // The header and the embedding rows both take the token count, so they agree for whatever
  // vocabulary is passed.
  builder.header.vocab_size = static_cast<std::uint32_t>(vocabulary.tokens.size());
  builder.tensors.push_back(quantized_tensor(builder.header.vocab_size, builder.header.width, 4, rng));
  builder.tensors.push_back(raw_tensor(vocabulary_blob(vocabulary)));
  return builder;
}

}  // namespace quenta::testing
