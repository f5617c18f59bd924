#pragma once

#include "engine/compute/kernels/context.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

namespace quenta {

// y (rows x w.rows) = x (rows x w.columns) times the transpose of w, with the
// activations quantised to 8 bits per group (quantize_row for one row,
// quantize_rows otherwise).
void linear(KernelContext& ctx, const float* x, const QuantMatrix& w, float* y, int rows);

// The product with activations already quantised: for rows = 1 ctx.single,
// from quantize_row with the code of w; for rows > 1 ctx.multi, from
// quantize_rows. Lets several matrices share one quantisation.
void linear_quantized(KernelContext& ctx, const QuantMatrix& w, float* y, int rows);

// One quantised row (ctx.single, from quantize_row with the code of w[0]) times
// k matrices of one code in a single parallel pass: outputs[i] = row x w[i]^T.
void linear_multi(KernelContext& ctx, const QuantMatrix* const* w, float* const* outputs, int k);

// x (rows x columns) times each of k matrices of that column count, with one
// activation quantisation for all of them: outputs[i] = x w[i]^T. One row of
// matrices that share a code runs as the fused single-row product.
void linear_shared(KernelContext& ctx, const float* x, int rows, const QuantMatrix* const* w,
                   float* const* outputs, int k);

}  // namespace quenta
