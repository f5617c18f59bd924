#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/context.hpp"
#include "engine/compute/kernels/level_tables.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

// The per-instruction-set members of each kernel. Each *_avx2, *_avx512 and
// *_vnni function lives in a file compiled for that instruction set and is
// only called when the processor flags allow it.
namespace quenta::detail {

void hadamard_portable(float* v, int n);
void hadamard_avx512(float* v, int n);

float quantize_vector_portable(const float* x, int n, std::int8_t* out, std::int32_t* sum);
float quantize_vector_vnni(const float* x, int n, std::int8_t* out, std::int32_t* sum);
// One group of the activation quantisation (rotation included), `available`
// inputs and zeros after them, written in `layout` order.
// Also writes the group's 16 lane biases (QuantizedActivations::lane_bias).
float quantize_group_vnni(const float* x, int available, std::int8_t* out, std::int32_t* sum,
                          std::int32_t* lane_bias, RowLayout layout);

// Decodes one group of codes into 8-bit levels in `layout` order.
void decode_group(const std::uint8_t* codes, int code, const std::int8_t* levels,
                  RowLayout layout, std::int8_t* out);

// Vector kernels over one quantised row (QuantizedActivations::rows == 1):
// one output feature, or a tile of features starting at n0. Results include
// the level scale.
float feature_portable(const QuantMatrix& w, int n, const CodeLevels& levels,
                       const QuantizedActivations& a, RowLayout layout);
float feature_avx2(const QuantMatrix& w, int n, const CodeLevels& levels,
                   const QuantizedActivations& a, RowLayout layout);
// Features [n_begin, n_end) (a whole number of tiles of 4), into y[n].
void tiles4_code4_avx2(const QuantMatrix& w, int n_begin, int n_end, const CodeLevels& levels,
                       const QuantizedActivations& a, float* y);
// The single row as the tiled AVX2 kernel reads it: per group its 128
// magnitudes and 0xFF where the value is negative, in element order, and the
// magnitudes of its negative values summed (see tiles16_code4_avx2).
struct SignedRow {
  AlignedBuffer<std::uint8_t> magnitudes;  // groups x 128
  AlignedBuffer<std::int8_t> negative;     // groups x 128
  AlignedBuffer<std::int32_t> negative_sums;  // groups
};
// This thread's SignedRow of a (a single row of 4-bit code order), rebuilt on
// every call.
const SignedRow& signed_row_avx2(const QuantizedActivations& a);
// Features [n_begin, n_end) of a 4-bit matrix from its load-time tiles
// (w.tiles; n_begin a multiple of 16, n_end a multiple of 16 or w.rows), into
// y[n]: the same values as tiles4_code4_avx2 bit for bit.
void tiles16_code4_avx2(const QuantMatrix& w, int n_begin, int n_end, const CodeLevels& levels,
                        const SignedRow& row, const QuantizedActivations& a, float* y);
// Features [n_begin, n_end) (multiples of 16) in tiles of 16, into y[n].
void tiles16_vnni(const QuantMatrix& w, int n_begin, int n_end, const CodeLevels& levels,
                  const QuantizedActivations& a, float* y);

// Matrix kernels: rows of natural-order activations times features
// [n_begin, n_end) of w, into y (rows x w.rows).
void matrix_portable(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a,
                     int n_begin, int n_end, float* y);

// The activations of the multi-row form rearranged for matrix_avx2 and
// matrix_vnni: blocks of 16 rows, per group and per 4 elements the 16 rows'
// bytes side by side (64 bytes), and per block and group the row scales and
// the dot starts of the VNNI kernel (-128 x each row's sum, taking off the
// +128 of the unsigned levels). Rows beyond the last read as zeros.
struct RowPanel {
  AlignedBuffer<std::uint8_t> values;  // row blocks x groups x 32 x 64
  AlignedBuffer<float> scales;         // row blocks x groups x 16
  AlignedBuffer<std::int32_t> starts;  // row blocks x groups x 16
  int rows = 0;
  int groups = 0;
  int row_blocks() const { return (rows + 15) / 16; }
};
// The blocks of 16 rows are shared out over `parallel`.
void prepare_row_panel(const QuantizedActivations& a, RowPanel& panel, const Parallel& parallel);

// Features [n_begin, n_end) (n_begin a multiple of 16) of the panel's rows.
void matrix_avx2(const QuantMatrix& w, const CodeLevels& levels, const RowPanel& panel, int n_begin, int n_end,
                 float* y);
// At most kFewRows rows straight from the load-time tiles of a 4-bit matrix
// (w.tiles), no panel; n_begin a multiple of 16.
void matrix_few_rows_avx2(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a,
                          int n_begin, int n_end, float* y);
inline constexpr int kVnniFeatureBlock = 8;
// A few rows (at most kFewRows) share each decoded group instead: no panel,
// no padding of the rows to 16.
inline constexpr int kFewRows = 8;
void matrix_few_rows_vnni(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a,
                          int n_begin, int n_end, float* y);
// Feature blocks [block_begin, block_end) of 8 features (the last may be short).
void matrix_vnni(const QuantMatrix& w, const CodeLevels& levels, const RowPanel& panel,
                 int block_begin, int block_end, float* y);

std::int32_t dot_i8_portable(const std::int8_t* a, const std::int8_t* b, int n);
std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, int n);

// 1/sqrt(sum/n + 1e-6): the processor's estimate and one Newton step.
float inverse_rms(float sum_of_squares, int n);
// The portable steps bit for bit, eight lanes at a time.
void rms_norm_avx2(const float* x, const std::uint16_t* weight_or_null, float* y, int n);
void rms_norm_avx512(const float* x, const std::uint16_t* weight_or_null, float* y, int n);

// The portable x / (1 + e^-x) bit for bit (library_exp, exact division).
void silu_avx2(float* x, int n);
void sigmoid_gate_avx2(float* x, const float* g, int n);
void glu_avx2(float* x, const float* g, int n);
void silu_avx512(float* x, int n);
void sigmoid_gate_avx512(float* x, const float* g, int n);

// A cache row of n J-bit codes (n a multiple of 16) as 8-bit levels, with
// tables prepared once per attention row.
struct CacheDecoderTables {
  alignas(64) std::int8_t levels[64];
  alignas(64) std::uint8_t gather[64];
  alignas(64) std::uint8_t shifts[64];
};
void prepare_cache_decoder(int bits, const std::int8_t* levels, CacheDecoderTables& tables);
void decode_cache_row_vnni(const std::uint8_t* codes, int bits, int n, const CacheDecoderTables& tables,
                           std::int8_t* out);

// scores[j] <- e^(scores[j] - largest); returns their sum.
float exp_sum_portable(float* scores, int count, float largest);
// scores[j] = (q8 . key row of keys[j]) x its key scale x score_scale; dk a
// multiple of 32, at most 256. Returns the largest score.
// Scores of slots 0 ... count-1 from the key blocks of one head (CacheView::
// key_blocks and block_key_scales of that head): the same values as
// attention_scores_avx2 over those slots, eight keys' dots a vector, no
// horizontal sums. dk a multiple of 32 (at most 256); the blocks and scales
// are read in whole 16s of positions. Returns the largest score.
float attention_scores_blocks_avx2(const std::int8_t* q8, const std::int8_t* blocks, const float* key_scales, int dk,
                                   int count, float score_scale, float* scores);
float attention_scores_avx2(const std::int8_t* q8, const std::int8_t* keys8, const float* key_scales, int heads,
                            int kv_head, int dk, const int* keys, int count, float score_scale, float* scores);
// For each of `rows` rows i (at most kAttentionRows): out[i x out_stride + e]
// = sum over j of weights[i x count + j] x value e of the row of keys[j]; dv
// a multiple of 8.
inline constexpr int kAttentionRows = 6;
void attention_values_avx2(const std::int8_t* values8, int heads, int kv_head, int dv, const int* keys, int count,
                           const float* weights, int rows, float* out, std::size_t out_stride);
// The library exponential bit for bit, eight lanes at a time; only the sum's
// order differs from exp_sum_portable.
float exp_sum_avx2(float* scores, int count, float largest);
// p[j] / total into probabilities (when not null); p[j] <- that times the
// value scale of the row of keys[j].
void softmax_weights_avx2(float* p, int count, float total, float* probabilities, const float* value_scales,
                          int heads, int kv_head, const int* keys);
float exp_sum_avx512(float* scores, int count, float largest);

// t: a x b scratch.
// Only the first input_rows rows of X are read and the first output_rows rows
// of T and out computed (kron_linear_rows).
void kron_portable(const float* x, const float* v, const float* w, int a, int b, int input_rows, int output_rows,
                   float* t, float* out);
void kron_avx2(const float* x, const float* v, const float* w, int a, int b, int input_rows, int output_rows,
               float* t, float* out);
void kron_b32_avx512(const float* x, const float* v, const float* w, int a, float* t, float* out);

}  // namespace quenta::detail
