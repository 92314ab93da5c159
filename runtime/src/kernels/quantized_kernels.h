#pragma once

// The SIMD kernels behind quantized.h, each dispatched to the best target of this machine. The
// float, integer and dequantizing kernels live in their own files; quantized.cpp splits the work
// over the pool.

#include "kernels/quantized.h"

#include <cstddef>
#include <cstdint>

namespace orvik {

// Input rows rounded to 8 bits, in the column order of the integer kernels.
struct Int8Input {
    const int8_t* q = nullptr;     // [m][cols]
    const float* scales = nullptr; // [m][lanes]: the block scale of each 4-byte lane of a packed row
    const float* sums = nullptr;   // [m][groups]: the rounded input summed per group
    int64_t lanes = 0, groups = 0;
};

namespace kernels {

// Float products (quantized_float.cpp). x is in the weights' column order (quantizedPrepareInput)
// and xsum holds the original input summed per group.
void quantizedMatVecRows(const QuantizedMatrix& w, const float* x, const float* xsum, int64_t r0, int64_t r1,
                         float* y);
void quantizedPrepareInput(const QuantizedMatrix& w, const float* x, float* out);
void denseMatVecRows(const DenseMatrix& w, const float* x, int64_t r0, int64_t r1, float* y);
// y[t][rowOffset + r] (+)= dot(tile[r], x[t]) for r < rows, t < m.
void tileProduct(const float* tile, int64_t rows, const float* x, int64_t xStride, int64_t m, int64_t k,
                 float* y, int64_t yStride, int64_t rowOffset, bool accumulate);
size_t floatLanes();

// Integer products (quantized_int8.cpp).
bool int8Available();
void int8QuantizeRow(const QuantizedMatrix& w, const float* x, int8_t* q, float* laneScales, float* sums);
// y[t * yStride + r] for tokens [t0, t1) and rows [r0, r1).
void int8Product(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0,
                 int64_t r1, float* y, int64_t yStride);
// The products of many tokens (quantized_int8_gemm.cpp): whether they take w (4-bit rows of whole
// quads whose group scales fit one vector), and y[t * yStride + r] for tokens [t0, t1) and rows
// [r0, r1), each token's the same bits as int8Product gives it alone.
// `next` names the rows the task after this one takes, if any, so that they arrive meanwhile.
struct UpcomingRows {
    const QuantizedMatrix* w = nullptr;
    int64_t r0 = 0, r1 = 0;
};
bool int8GemmFits(const QuantizedMatrix& w);
void int8Gemm(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0, int64_t r1,
              float* y, int64_t yStride, const UpcomingRows& next = {});

// Weights as floats (quantized_dequantize.cpp).
void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out);
// Columns [c0, c1) of rows [r0, r0 + rows), each row c1 - c0 floats in the float kernels' order.
void quantizedDequantizeTile(const QuantizedMatrix& w, int64_t r0, int64_t rows, int64_t c0, int64_t c1,
                             float* tile);
void denseRow(const DenseMatrix& w, int64_t row, float* out);
void denseRowRange(const DenseMatrix& w, int64_t row, int64_t c0, int64_t count, float* out);

} // namespace kernels
} // namespace orvik
