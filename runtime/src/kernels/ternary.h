#pragma once

// BitNet's ternary matrices: weights of -1, 0 and 1 in two bits each, four to a byte, with one
// scale for the whole matrix. Byte (p, c) holds, in bits 2k and 2k + 1, the value plus one of
// row k * rows / 4 + p at column c. The input of every product is rounded to 8 bits per token
// (scale 127 / max |x|), as the models were trained.

#include <cstdint>

namespace orvik {

class ThreadPool;

struct TernaryMatrix {
    const uint8_t* packed = nullptr; // [rows / 4][cols]
    int64_t rows = 0, cols = 0;      // rows a multiple of 4
    float scale = 1.0f;              // multiplies every product
};

// y[m][rows] = round8(x[m][cols]) W^T * scale
void ternaryMatMul(const TernaryMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool);
// y[0, r1 - r0) = rows [r0, r1) of the product of one token, on the calling thread. Each call
// rounds the input again and reads a byte per weight: for a few rows, not a whole product.
void ternaryMatVecRows(const TernaryMatrix& w, const float* x, int64_t r0, int64_t r1, float* y);

} // namespace orvik
