#pragma once

// Matrices in the MXFP4 layout of MLX-format folders: 4-bit e2m1 values packed eight to a uint32
// word, little-endian along the input dimension, and one e8m0 scale byte per 32 inputs:
//   value[r][c] = 2^(scale[r][c / 32] - 127) * e2m1(q[r][c])
// e2m1 codes 0..7 are 0, 0.5, 1, 1.5, 2, 3, 4, 6; bit 3 is the sign. Scale 255 (not a number) is
// refused when the weights are bound.

#include "kernels/quantized.h"

#include <cstdint>
#include <memory>

namespace orvik {

class ThreadPool;

constexpr int64_t kMxfp4Group = 32;

struct Mxfp4Matrix {
    const uint32_t* packed = nullptr; // [rows][cols / 8]
    const uint8_t* scales = nullptr;  // [rows][cols / 32]
    int64_t rows = 0;
    int64_t cols = 0; // a multiple of 32
    // Int8: the input rounded per block of 32 as for affine matrices, products summed in integers
    // (twice an e2m1 value is an integer).
    ActivationPrecision activations = ActivationPrecision::Int8;
};

// y[rows] = W x[cols]
void mxfp4MatVec(const Mxfp4Matrix& w, const float* x, float* y, ThreadPool* pool);

// One input vector prepared once for products over MXFP4 matrices of the same columns and input
// precision, so that their rows can be shared out finely without preparing it again.
class Mxfp4Input {
public:
    Mxfp4Input();
    ~Mxfp4Input();
    Mxfp4Input(const Mxfp4Input&) = delete;
    Mxfp4Input& operator=(const Mxfp4Input&) = delete;
    // Whether products over `w` take this input.
    bool fits(const Mxfp4Matrix& w) const;

private:
    friend void prepareMxfp4Input(const Mxfp4Matrix& w, const float* x, Mxfp4Input& in);
    friend void mxfp4MatVecRows(const Mxfp4Matrix& w, const Mxfp4Input& in, int64_t r0, int64_t r1, float* y);
    struct Data;
    std::unique_ptr<Data> d_;
};
// Prepares x[cols] for products over matrices of w's columns; x must outlive the products.
void prepareMxfp4Input(const Mxfp4Matrix& w, const float* x, Mxfp4Input& in);
// y[r] = (W x)[r] for rows [r0, r1), from an input that fits w, on the calling thread.
void mxfp4MatVecRows(const Mxfp4Matrix& w, const Mxfp4Input& in, int64_t r0, int64_t r1, float* y);
// y[m][rows] = x[m][cols] W^T
void mxfp4MatMul(const Mxfp4Matrix& w, const float* x, int64_t m, float* y, ThreadPool* pool);
void mxfp4DequantizeRow(const Mxfp4Matrix& w, int64_t row, float* out);

namespace reference {
// One value at a time from the definition above, in double precision.
void mxfp4DequantizeRow(const Mxfp4Matrix& w, int64_t row, float* out);
void mxfp4MatVec(const Mxfp4Matrix& w, const float* x, float* y);
} // namespace reference

} // namespace orvik
