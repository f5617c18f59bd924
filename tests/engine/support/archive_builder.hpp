#pragma once

// Writes weight archives for tests: valid ones, and malformed ones by editing
// the header, the directory or the data before or after the layout is made.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/archive/archive.hpp"

namespace quenta::testing {

struct ArchiveTensor {
  std::uint8_t kind = 4;
  std::uint8_t rank = 0;
  std::array<std::uint32_t, 4> dims{};
  std::uint32_t group_size = kQuantGroupSize;
  std::int32_t code = 0;
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> offset;  // laid out automatically when empty
  std::optional<std::uint64_t> size;    // data.size() when empty
};

ArchiveTensor half_tensor(std::vector<std::uint32_t> dims, const std::vector<float>& values);
ArchiveTensor half_tensor(std::vector<std::uint32_t> dims, std::mt19937& rng, float spread = 1.0f);
ArchiveTensor single_tensor(std::vector<std::uint32_t> dims, const std::vector<float>& values);
ArchiveTensor quantized_tensor(std::uint32_t rows, std::uint32_t columns, std::int32_t code,
                               std::mt19937& rng);
ArchiveTensor raw_tensor(std::vector<std::uint8_t> bytes);

std::uint16_t float_to_half(float value);

// A header that passes every check, with a small plausible shape.
ArchiveHeader valid_header();

// Sets K n-gram memories with small valid settings, at layers k mod L.
void set_memories(ArchiveHeader& h, std::uint32_t count);

struct ArchiveBuilder {
  ArchiveHeader header = valid_header();
  std::optional<std::uint32_t> entry_count;  // tensors.size() when empty
  std::vector<ArchiveTensor> tensors;
  std::size_t alignment = 16;  // of laid-out data offsets; the toolkit's writer uses 64

  std::vector<std::uint8_t> build() const;
};

// Writes the 196 header bytes of h (entry count included as given).
void write_header(const ArchiveHeader& h, std::uint8_t* out);

// Vocabulary blobs.
struct VocabToken {
  std::string text;
  float score = 0.0f;
  std::uint8_t kind = 0;
};

struct VocabLayout {
  std::uint32_t special_a = 0;
  std::uint32_t end_id = 0;
  std::uint32_t start_id = 0;
  std::uint32_t unknown_id = 0;
  bool add_prefix = true;
  bool byte_fallback = true;
  std::vector<VocabToken> tokens;
  std::optional<std::uint32_t> count;  // tokens.size() when empty
};

std::vector<std::uint8_t> vocabulary_blob(const VocabLayout& layout);

// A vocabulary with control tokens 0-2 (unknown, start, end), the 256 byte
// tokens, `words` ordinary tokens and the language tokens <|code|> at the end.
VocabLayout sample_vocabulary(const std::vector<std::string>& words,
                            const std::vector<std::string>& languages);

inline const std::vector<std::string> kLirraLanguages = {"en", "de", "fr", "es", "it", "nl", "pl"};

// Every shape of a small speech archive; tests change fields to break it.
struct SpeechArchiveLayout {
  ArchiveHeader header = valid_header();
  // The 13 hyperparameters; the encoder, stem and filterbank shapes follow
  // them: [3] E, [4] R', [5] Kc, [6] Ch, [7] G, [8] F, [10] N.
  std::vector<float> hyper;
  VocabLayout vocabulary;
  std::optional<std::vector<float>> perm_up;  // random in-range values when empty
  bool extra_tensor_before_vocabulary = false;
  // One code for the query, key, value and gate projections of every layer
  // (the fused single-row product needs one); mixed codes when empty.
  std::optional<std::int32_t> projection_code;
  std::uint32_t seed = 1;
};

// A consistent small layout: V matches the vocabulary, hyperparameters set.
SpeechArchiveLayout speech_layout(std::uint32_t conv_taps = 0, std::uint32_t memories = 1);

// Lays out every tensor of the speech model in directory order.
ArchiveBuilder speech_archive(const SpeechArchiveLayout& layout);

// A valid archive of the other model kind with the given vocabulary.
ArchiveBuilder language_model_archive(const VocabLayout& vocabulary);

}  // namespace quenta::testing
