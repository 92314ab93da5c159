#include "kernels/quantized.h"

// The reference rounds a multiply and an add separately, on every machine.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace orvik {

float toFloat(const void* data, ScalarType type, int64_t index) {
    switch (type) {
    case ScalarType::F32:
        return static_cast<const float*>(data)[index];
    case ScalarType::BF16: {
        uint32_t bits = uint32_t(static_cast<const uint16_t*>(data)[index]) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    case ScalarType::F16: {
        uint16_t h = static_cast<const uint16_t*>(data)[index];
        uint32_t sign = uint32_t(h & 0x8000) << 16;
        uint32_t exp = (h >> 10) & 0x1f;
        uint32_t mant = h & 0x3ff;
        uint32_t bits;
        if (exp == 0) {
            if (mant == 0) {
                bits = sign;
            } else { // subnormal
                exp = 127 - 15 + 1;
                while (!(mant & 0x400)) {
                    mant <<= 1;
                    --exp;
                }
                mant &= 0x3ff;
                bits = sign | (exp << 23) | (mant << 13);
            }
        } else if (exp == 31) {
            bits = sign | 0x7f800000u | (mant << 13);
        } else {
            bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
        }
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    }
    return 0.0f;
}

float quantizeActivationBlock(const float* x, int8_t* q) {
    float amax = 0;
    for (int64_t i = 0; i < kActivationBlock; ++i)
        amax = std::max(amax, std::fabs(x[i]));
    if (amax == 0) {
        std::memset(q, 0, size_t(kActivationBlock));
        return 0;
    }
    const float inv = 127.0f / amax;
    for (int64_t i = 0; i < kActivationBlock; ++i) {
        // Adding and taking away 1.5 * 2^23 rounds to nearest even the same way on every
        // target, without a library call; the clamp keeps a NaN defined.
        float v = (x[i] * inv + 12582912.0f) - 12582912.0f;
        v = v > -127.0f ? (v < 127.0f ? v : 127.0f) : -127.0f;
        q[i] = int8_t(v);
    }
    return amax / 127.0f;
}

namespace reference {

namespace {

// The integer form of the product: per block of the input, the exact integer sum of q_w * q_x.
void int8MatVec(const QuantizedMatrix& w, const float* x, float* y) {
    const int64_t blocks = w.cols / kActivationBlock, groups = w.cols / w.groupSize;
    std::vector<int8_t> xq(static_cast<size_t>(w.cols));
    std::vector<float> dx(static_cast<size_t>(blocks)), sums(static_cast<size_t>(groups), 0.0f);
    for (int64_t b = 0; b < blocks; ++b)
        dx[size_t(b)] = quantizeActivationBlock(x + b * kActivationBlock, xq.data() + b * kActivationBlock);
    // The bias term over the rounded input too, each block's integers summed exactly.
    for (int64_t b = 0; b < blocks; ++b) {
        int32_t sum = 0;
        for (int64_t c = b * kActivationBlock; c < (b + 1) * kActivationBlock; ++c)
            sum += xq[size_t(c)];
        sums[size_t(b * kActivationBlock / w.groupSize)] += dx[size_t(b)] * float(sum);
    }
    const int64_t wordsPerRow = w.cols * w.bits / 32;
    const uint32_t mask = (1u << w.bits) - 1u;
    for (int64_t r = 0; r < w.rows; ++r) {
        const uint32_t* words = w.packed + r * wordsPerRow;
        double acc = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            int32_t dot = 0;
            for (int64_t c = b * kActivationBlock; c < (b + 1) * kActivationBlock; ++c) {
                const int64_t bit = c * w.bits; // 2, 4 and 8 bits never straddle words
                const int32_t q = int32_t((packedWord(words, bit / 32) >> (bit % 32)) & mask);
                dot += q * int32_t(xq[size_t(c)]);
            }
            const int64_t g = r * groups + b * kActivationBlock / w.groupSize;
            acc += double(toFloat(w.scales, w.scaleType, g)) * double(dx[size_t(b)]) * double(dot);
        }
        for (int64_t g = 0; g < groups; ++g)
            acc += double(toFloat(w.biases, w.scaleType, r * groups + g)) * double(sums[size_t(g)]);
        y[r] = float(acc);
    }
}

} // namespace

void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out) {
    const int64_t wordsPerRow = w.cols * w.bits / 32;
    const uint32_t* words = w.packed + row * wordsPerRow;
    const int64_t groups = w.cols / w.groupSize;
    const uint32_t mask = (1u << w.bits) - 1u;
    for (int64_t c = 0; c < w.cols; ++c) {
        int64_t bit = c * w.bits;
        int64_t word = bit / 32;
        int shift = static_cast<int>(bit % 32);
        uint64_t pair = packedWord(words, word);
        if (shift + w.bits > 32)
            pair |= uint64_t(packedWord(words, word + 1)) << 32;
        uint32_t q = static_cast<uint32_t>(pair >> shift) & mask;
        int64_t g = row * groups + c / w.groupSize;
        out[c] = toFloat(w.scales, w.scaleType, g) * float(q) + toFloat(w.biases, w.scaleType, g);
    }
}

void quantizedMatVec(const QuantizedMatrix& w, const float* x, float* y) {
    if (usesInt8Activations(w))
        return int8MatVec(w, x, y);
    std::vector<float> row(static_cast<size_t>(w.cols));
    for (int64_t r = 0; r < w.rows; ++r) {
        reference::quantizedDequantizeRow(w, r, row.data());
        double acc = 0;
        for (int64_t c = 0; c < w.cols; ++c)
            acc += double(row[c]) * double(x[c]);
        y[r] = float(acc);
    }
}

void quantizedMatMul(const QuantizedMatrix& w, const float* x, int64_t m, float* y) {
    for (int64_t i = 0; i < m; ++i) {
        std::vector<float> out(static_cast<size_t>(w.rows));
        reference::quantizedMatVec(w, x + i * w.cols, out.data());
        std::memcpy(y + i * w.rows, out.data(), sizeof(float) * out.size());
    }
}

void denseRow(const DenseMatrix& w, int64_t row, float* out) {
    for (int64_t c = 0; c < w.cols; ++c)
        out[c] = toFloat(w.data, w.type, row * w.cols + c);
}

void denseMatVec(const DenseMatrix& w, const float* x, float* y) {
    for (int64_t r = 0; r < w.rows; ++r) {
        double acc = 0;
        for (int64_t c = 0; c < w.cols; ++c)
            acc += double(toFloat(w.data, w.type, r * w.cols + c)) * double(x[c]);
        y[r] = float(acc);
    }
}

void denseMatMul(const DenseMatrix& w, const float* x, int64_t m, float* y) {
    for (int64_t i = 0; i < m; ++i)
        reference::denseMatVec(w, x + i * w.cols, y + i * w.rows);
}

} // namespace reference
} // namespace orvik
