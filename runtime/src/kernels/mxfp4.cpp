#include "kernels/mxfp4.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace orvik {

namespace {

// Twice the e2m1 values, which makes them integers.
constexpr int8_t kDoubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// 2^(s - 127) built from its bits; s = 0 is the subnormal 2^-127.
float e8m0(uint8_t s) {
    const uint32_t bits = s == 0 ? 0x00400000u : uint32_t(s) << 23;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Row r's codes as doubled integers and its scales halved (so code * scale is the value).
void decodeRow(const Mxfp4Matrix& w, int64_t r, int8_t* codes, float* scales) {
    const uint32_t* words = w.packed + r * (w.cols / 8);
    for (int64_t i = 0; i < w.cols / 8; ++i) {
        uint32_t word = words[i];
        for (int j = 0; j < 8; ++j, word >>= 4)
            codes[i * 8 + j] = kDoubled[word & 15];
    }
    const uint8_t* s = w.scales + r * (w.cols / kMxfp4Group);
    for (int64_t g = 0; g < w.cols / kMxfp4Group; ++g)
        scales[g] = 0.5f * e8m0(s[g]);
}

void product(const Mxfp4Matrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    const int64_t cols = w.cols, groups = cols / kMxfp4Group;
    const bool int8 = w.activations == ActivationPrecision::Int8;
    std::vector<int8_t> xq;
    std::vector<float> dx;
    if (int8) {
        xq.resize(size_t(m * cols));
        dx.resize(size_t(m * groups));
        for (int64_t t = 0; t < m; ++t)
            for (int64_t g = 0; g < groups; ++g)
                dx[size_t(t * groups + g)] = quantizeActivationBlock(x + t * cols + g * kMxfp4Group,
                                                                     xq.data() + t * cols + g * kMxfp4Group);
    }
    auto rows = [&](int64_t b, int64_t e) {
        std::vector<int8_t> codes(static_cast<size_t>(cols));
        std::vector<float> scales(static_cast<size_t>(groups));
        for (int64_t r = b; r < e; ++r) {
            decodeRow(w, r, codes.data(), scales.data());
            for (int64_t t = 0; t < m; ++t) {
                float sum = 0;
                for (int64_t g = 0; g < groups; ++g) {
                    const int8_t* c = codes.data() + g * kMxfp4Group;
                    if (int8) {
                        const int8_t* q = xq.data() + t * cols + g * kMxfp4Group;
                        int32_t acc = 0;
                        for (int64_t i = 0; i < kMxfp4Group; ++i)
                            acc += int32_t(c[i]) * q[i];
                        sum += float(acc) * scales[size_t(g)] * dx[size_t(t * groups + g)];
                    } else {
                        const float* xv = x + t * cols + g * kMxfp4Group;
                        float acc = 0;
                        for (int64_t i = 0; i < kMxfp4Group; ++i)
                            acc += float(c[i]) * xv[i];
                        sum += acc * scales[size_t(g)];
                    }
                }
                y[t * w.rows + r] = sum;
            }
        }
    };
    // About 64 KiB of weights per chunk.
    const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(cols / 2, 1));
    if (pool)
        pool->parallelFor(w.rows, rows, grain);
    else
        rows(0, w.rows);
}

} // namespace

void mxfp4MatVec(const Mxfp4Matrix& w, const float* x, float* y, ThreadPool* pool) {
    product(w, x, 1, y, pool);
}

void mxfp4MatMul(const Mxfp4Matrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    product(w, x, m, y, pool);
}

void mxfp4DequantizeRow(const Mxfp4Matrix& w, int64_t row, float* out) {
    // Code 8 is a negative zero.
    static constexpr float kValues[16] = {0,     0.5f,  1,  1.5f,  2,  3,  4,  6,
                                          -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
    const uint32_t* words = w.packed + row * (w.cols / 8);
    const uint8_t* s = w.scales + row * (w.cols / kMxfp4Group);
    for (int64_t i = 0; i < w.cols / 8; ++i) {
        const float scale = e8m0(s[i / 4]);
        uint32_t word = words[i];
        for (int j = 0; j < 8; ++j, word >>= 4)
            out[i * 8 + j] = kValues[word & 15] * scale;
    }
}

namespace reference {

namespace {
double e2m1(unsigned code) {
    const unsigned e = (code >> 1) & 3, mant = code & 1;
    // Exponent 0 is subnormal: 0 or 0.5; otherwise 2^(e - 1) * (1 + mant / 2).
    const double magnitude = e == 0 ? 0.5 * mant : std::ldexp(1.0 + 0.5 * mant, int(e) - 1);
    return code & 8 ? -magnitude : magnitude;
}
} // namespace

void mxfp4DequantizeRow(const Mxfp4Matrix& w, int64_t row, float* out) {
    for (int64_t c = 0; c < w.cols; ++c) {
        const uint32_t word = w.packed[row * (w.cols / 8) + c / 8];
        const unsigned code = (word >> (4 * (c % 8))) & 15;
        const int scale = w.scales[row * (w.cols / kMxfp4Group) + c / kMxfp4Group];
        out[c] = float(std::ldexp(e2m1(code), scale - 127));
    }
}

void mxfp4MatVec(const Mxfp4Matrix& w, const float* x, float* y) {
    std::vector<float> row(static_cast<size_t>(w.cols));
    for (int64_t r = 0; r < w.rows; ++r) {
        reference::mxfp4DequantizeRow(w, r, row.data());
        double sum = 0;
        if (w.activations == ActivationPrecision::Int8) {
            std::vector<int8_t> q(kMxfp4Group);
            for (int64_t g = 0; g < w.cols / kMxfp4Group; ++g) {
                const double dx = quantizeActivationBlock(x + g * kMxfp4Group, q.data());
                for (int64_t i = 0; i < kMxfp4Group; ++i)
                    sum += double(row[size_t(g * kMxfp4Group + i)]) * dx * q[size_t(i)];
            }
        } else {
            for (int64_t c = 0; c < w.cols; ++c)
                sum += double(row[size_t(c)]) * x[c];
        }
        y[r] = float(sum);
    }
}

} // namespace reference

} // namespace orvik
