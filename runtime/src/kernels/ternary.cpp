#include "kernels/ternary.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvik {

namespace {

// The input rounded to 8 bits, halves to even as torch.round does; returns the factor that
// takes the integer products back to the input's scale.
float quantizeInput(const float* x, int64_t n, int8_t* q) {
    float largest = 0;
    for (int64_t i = 0; i < n; ++i)
        largest = std::max(largest, std::fabs(x[i]));
    const float scale = 127.0f / std::max(largest, 1e-5f);
    for (int64_t i = 0; i < n; ++i)
        q[i] = int8_t(std::clamp(std::nearbyint(x[i] * scale), -128.0f, 127.0f));
    return 1.0f / scale;
}

// The four rows packed in row p of the bytes, for one quantized token.
void packedRow(const TernaryMatrix& w, const int8_t* q, int64_t p, int32_t out[4]) {
    const uint8_t* bytes = w.packed + p * w.cols;
    int32_t sum[4] = {0, 0, 0, 0};
    for (int64_t c = 0; c < w.cols; ++c) {
        const int32_t v = q[c], b = bytes[c];
        for (int k = 0; k < 4; ++k)
            sum[k] += v * (((b >> (2 * k)) & 3) - 1);
    }
    for (int k = 0; k < 4; ++k)
        out[k] = sum[k];
}

} // namespace

void ternaryMatMul(const TernaryMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    // The caller's rounded inputs, kept so that a product allocates nothing once warm.
    thread_local std::vector<int8_t> q;
    thread_local std::vector<float> back;
    q.resize(size_t(m * w.cols));
    back.resize(size_t(m));
    for (int64_t t = 0; t < m; ++t)
        back[size_t(t)] = quantizeInput(x + t * w.cols, w.cols, q.data() + t * w.cols) * w.scale;
    const int8_t* input = q.data();
    const float* factors = back.data();
    const int64_t quarter = w.rows / 4;
    auto run = [&](int64_t b, int64_t e) {
        for (int64_t p = b; p < e; ++p)
            for (int64_t t = 0; t < m; ++t) {
                int32_t sum[4];
                packedRow(w, input + t * w.cols, p, sum);
                for (int k = 0; k < 4; ++k)
                    y[t * w.rows + k * quarter + p] = float(sum[k]) * factors[t];
            }
    };
    if (pool)
        pool->parallelFor(quarter, run, std::max<int64_t>(1, 4096 / std::max<int64_t>(w.cols, 1)));
    else
        run(0, quarter);
}

void ternaryMatVecRows(const TernaryMatrix& w, const float* x, int64_t r0, int64_t r1, float* y) {
    thread_local std::vector<int8_t> q;
    q.resize(size_t(w.cols));
    const float back = quantizeInput(x, w.cols, q.data()) * w.scale;
    const int64_t quarter = w.rows / 4;
    for (int64_t r = r0; r < r1; ++r) {
        const int shift = int(2 * (r / quarter));
        const uint8_t* bytes = w.packed + (r % quarter) * w.cols;
        int32_t sum = 0;
        for (int64_t c = 0; c < w.cols; ++c)
            sum += int32_t(q[size_t(c)]) * (((bytes[c] >> shift) & 3) - 1);
        y[r - r0] = float(sum) * back;
    }
}

} // namespace orvik
