#pragma once

// Matrix products over weights in the MLX layout. The packed weights are used as they are;
// nothing is dequantized whole.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

namespace orvik {

class ThreadPool;

enum class ScalarType : uint8_t { F32, F16, BF16 };

// How quantized products take their input. Int8 rounds it to 8-bit integers per block of
// kActivationBlock columns, each block with its own float scale, and multiplies in integers: the
// fast path, for 2, 4 and 8 bits. Float multiplies the exact input, as every width always can.
// RoundedFloat rounds the input as Int8 does and multiplies that in floats: the share of the
// error the rounding alone causes, for measuring the integer path against.
enum class ActivationPrecision : uint8_t { Int8, Float, RoundedFloat };

constexpr int64_t kActivationBlock = 32;

// Word i of packed weights. They are read where they lie in the mapped files, at any byte offset.
inline uint32_t packedWord(const uint32_t* words, int64_t i) {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(words) + 4 * i, 4);
    return word;
}

// An affine group-quantized matrix of `rows` outputs by `cols` inputs:
//   value[r][c] = scale[r][c / groupSize] * q[r][c] + bias[r][c / groupSize]
// q is packed little-endian along the input dimension, `bits` per value, into uint32 words:
// row r occupies cols * bits / 32 words (for 3, 5 and 6 bits values straddle word boundaries).
// The words need not be 4-byte aligned; the scales and biases are aligned to their type.
struct QuantizedMatrix {
    const uint32_t* packed = nullptr; // [rows][cols * bits / 32]
    const void* scales = nullptr;     // [rows][cols / groupSize], of scaleType
    const void* biases = nullptr;     // [rows][cols / groupSize], of scaleType
    ScalarType scaleType = ScalarType::BF16;
    int64_t rows = 0;
    int64_t cols = 0;
    int bits = 4;       // 2, 3, 4, 5, 6 or 8
    int groupSize = 64; // 32, 64 or 128
    ActivationPrecision activations = ActivationPrecision::Int8;
};

// Whether products over `w` round their input to 8 bits: asked for, and a layout the integer
// kernels cover on this machine (2, 4 or 8 bits, groups of 32, 64 or 128, rows a whole number
// of 32-byte runs).
bool usesInt8Activations(const QuantizedMatrix& w);

// x[0, kActivationBlock) as dx * q with q in [-127, 127]; returns dx (0 for a block of zeros).
float quantizeActivationBlock(const float* x, int8_t* q);

// An unquantized matrix of `rows` outputs by `cols` inputs, row-major.
struct DenseMatrix {
    const void* data = nullptr;
    ScalarType type = ScalarType::F32;
    int64_t rows = 0;
    int64_t cols = 0;
};

// y[rows] = W x[cols]
void quantizedMatVec(const QuantizedMatrix& w, const float* x, float* y, ThreadPool* pool);

// One input vector prepared once for products over matrices of one layout (columns, bits, group
// size and input precision): rounded to 8 bits, or in the float kernels' column order.
class PreparedInput {
public:
    PreparedInput();
    ~PreparedInput();
    PreparedInput(const PreparedInput&) = delete;
    PreparedInput& operator=(const PreparedInput&) = delete;
    // Whether products over `w` take this input.
    bool fits(const QuantizedMatrix& w) const;

private:
    friend void prepareInput(const QuantizedMatrix& w, const float* x, PreparedInput& in);
    friend void quantizedMatVecRows(const QuantizedMatrix& w, const PreparedInput& in, int64_t r0, int64_t r1,
                                    float* y);
    struct Data;
    std::unique_ptr<Data> d_;
};
// Prepares x[cols] for products over matrices of w's layout; x must outlive the products.
void prepareInput(const QuantizedMatrix& w, const float* x, PreparedInput& in);
// y[r] = (W x)[r] for rows [r0, r1), from an input that fits w, on the calling thread.
void quantizedMatVecRows(const QuantizedMatrix& w, const PreparedInput& in, int64_t r0, int64_t r1, float* y);
// Called once for each block of tokens [t0, t1) by rows [r0, r1) of a product's output, by the
// thread that computed it, so that a bias or an activation is applied while the block is still in
// that thread's cache rather than in a pass of its own.
using ProductFinish = std::function<void(int64_t t0, int64_t t1, int64_t r0, int64_t r1)>;
// y[m][rows] = x[m][cols] W^T, then `finish` over every block of y when given.
void quantizedMatMul(const QuantizedMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool,
                     const ProductFinish* finish = nullptr);
// One product of several over the same input rows: y[m][w->rows] = x W^T, then `finish` when given.
struct MatMulPart {
    const QuantizedMatrix* w = nullptr;
    float* y = nullptr;
    const ProductFinish* finish = nullptr;
};
// The products of `count` parts over x[m][cols]. Matrices of one layout (columns, bits, group size)
// on the integer path share one rounding of the input and one job for the pool; each output is
// the one quantizedMatMul gives.
void quantizedMatMulShared(const MatMulPart* parts, size_t count, const float* x, int64_t m,
                           ThreadPool* pool);
// One row of W as floats (embedding look-ups).
void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out);

void denseMatVec(const DenseMatrix& w, const float* x, float* y, ThreadPool* pool);
void denseMatMul(const DenseMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool);
void denseRow(const DenseMatrix& w, int64_t row, float* out);

// Scalar references of the above, for tests. Products follow usesInt8Activations like the
// kernels: rounded input and integer sums per block, or exact floats.
namespace reference {
void quantizedMatVec(const QuantizedMatrix& w, const float* x, float* y);
void quantizedMatMul(const QuantizedMatrix& w, const float* x, int64_t m, float* y);
void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out);
void denseMatVec(const DenseMatrix& w, const float* x, float* y);
void denseMatMul(const DenseMatrix& w, const float* x, int64_t m, float* y);
void denseRow(const DenseMatrix& w, int64_t row, float* out);
} // namespace reference

float toFloat(const void* data, ScalarType type, int64_t index);

} // namespace orvik
