#include "kernels/quantized.h"

#include "core/thread_pool.h"

#include <vector>

// Row-parallel forms of the reference kernels; the SIMD kernels replace these.
namespace orvik {

namespace {
template <class Fn>
void overRows(int64_t rows, ThreadPool* pool, Fn&& fn) {
    if (pool)
        pool->parallelFor(rows, [&](int64_t b, int64_t e) { fn(b, e); }, 16);
    else
        fn(0, rows);
}
} // namespace

void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out) {
    reference::quantizedDequantizeRow(w, row, out);
}

void quantizedMatVec(const QuantizedMatrix& w, const float* x, float* y, ThreadPool* pool) {
    overRows(w.rows, pool, [&](int64_t b, int64_t e) {
        std::vector<float> row(static_cast<size_t>(w.cols));
        for (int64_t r = b; r < e; ++r) {
            reference::quantizedDequantizeRow(w, r, row.data());
            float acc = 0;
            for (int64_t c = 0; c < w.cols; ++c)
                acc += row[c] * x[c];
            y[r] = acc;
        }
    });
}

void quantizedMatMul(const QuantizedMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    overRows(w.rows, pool, [&](int64_t b, int64_t e) {
        std::vector<float> row(static_cast<size_t>(w.cols));
        for (int64_t r = b; r < e; ++r) {
            reference::quantizedDequantizeRow(w, r, row.data());
            for (int64_t i = 0; i < m; ++i) {
                const float* xi = x + i * w.cols;
                float acc = 0;
                for (int64_t c = 0; c < w.cols; ++c)
                    acc += row[c] * xi[c];
                y[i * w.rows + r] = acc;
            }
        }
    });
}

void denseRow(const DenseMatrix& w, int64_t row, float* out) { reference::denseRow(w, row, out); }

void denseMatVec(const DenseMatrix& w, const float* x, float* y, ThreadPool* pool) {
    overRows(w.rows, pool, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
            float acc = 0;
            for (int64_t c = 0; c < w.cols; ++c)
                acc += toFloat(w.data, w.type, r * w.cols + c) * x[c];
            y[r] = acc;
        }
    });
}

void denseMatMul(const DenseMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    overRows(w.rows, pool, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r)
            for (int64_t i = 0; i < m; ++i) {
                float acc = 0;
                for (int64_t c = 0; c < w.cols; ++c)
                    acc += toFloat(w.data, w.type, r * w.cols + c) * x[i * w.cols + c];
                y[i * w.rows + r] = acc;
            }
    });
}

} // namespace orvik
