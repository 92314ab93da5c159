// Matrix products over packed MLX-layout weights: which kernel serves a layout, and how the work
// is split over the pool. The kernels themselves are in quantized_float.cpp, quantized_int8.cpp
// and quantized_dequantize.cpp.

#include "kernels/quantized.h"

#include "core/buffer.h"
#include "core/thread_pool.h"
#include "kernels/quantized_kernels.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvik {

namespace {

// Layouts the fast kernels do not cover go to the reference; MLX never writes them.
bool supported(const QuantizedMatrix& w) {
    const bool bitsOk =
        w.bits == 2 || w.bits == 3 || w.bits == 4 || w.bits == 5 || w.bits == 6 || w.bits == 8;
    return bitsOk && w.groupSize >= 32 && w.groupSize % 32 == 0 && w.cols > 0 && w.cols % w.groupSize == 0;
}

// Row ranges for the pool, in multiples of four rows so the four-row kernels stay full.
template <class Fn> void overRows(int64_t rows, ThreadPool* pool, int64_t grainRows, Fn&& fn) {
    const int64_t quads = (rows + 3) / 4;
    auto run = [&](int64_t b, int64_t e) {
        fn(b * 4, std::min(rows, e * 4));
    };
    if (pool)
        pool->parallelFor(quads, run, std::max<int64_t>(1, grainRows / 4));
    else
        run(0, quads);
}

// Rows per task so a task streams about 64 KiB of weights.
int64_t grainFor(int64_t rowBytes) {
    return std::max<int64_t>(4, (64 << 10) / std::max<int64_t>(1, rowBytes));
}

// Rows [r0, r1) of w as a matrix of their own.
QuantizedMatrix rowSlice(const QuantizedMatrix& w, int64_t r0, int64_t r1) {
    QuantizedMatrix slice = w;
    const int64_t groups = w.cols / w.groupSize;
    const size_t scaleBytes = w.scaleType == ScalarType::F32 ? 4 : 2;
    slice.packed = w.packed + r0 * (w.cols * w.bits / 32);
    slice.scales = static_cast<const uint8_t*>(w.scales) + size_t(r0 * groups) * scaleBytes;
    slice.biases = static_cast<const uint8_t*>(w.biases) + size_t(r0 * groups) * scaleBytes;
    slice.rows = r1 - r0;
    return slice;
}

// The input vector in kernel order and its per-group sums.
struct PreparedVector {
    std::vector<float> x;
    std::vector<float> sums;
    void prepare(const QuantizedMatrix& w, const float* input) {
        x.resize(size_t(w.cols));
        sums.resize(size_t(w.cols / w.groupSize));
        kernels::quantizedPrepareInput(w, input, x.data());
        for (size_t g = 0; g < sums.size(); ++g) {
            float s = 0;
            for (int64_t c = 0; c < w.groupSize; ++c)
                s += input[int64_t(g) * w.groupSize + c];
            sums[g] = s;
        }
    }
    void rows(const QuantizedMatrix& w, int64_t r0, int64_t r1, float* y) const {
        kernels::quantizedMatVecRows(w, x.data(), sums.data(), r0, r1, y);
    }
};

// Matrix products dequantize tiles of this many rows, one block of columns at a time, so a tile
// stays within 256 KiB and each input column is reused by all its rows.
constexpr int64_t kTileRows = 64;

int64_t columnBlock(int64_t cols, int64_t groupSize) {
    constexpr int64_t kBlock = 1024;
    return cols > kBlock && kBlock % groupSize == 0 ? kBlock : cols;
}

int64_t roundUp(int64_t n, int64_t to) {
    return (n + to - 1) / to * to;
}

// Storage of rounded input rows, each array on a cache line: the kernels' loads of whole lines
// then never straddle two.
struct Int8Storage {
    std::vector<uint8_t> bytes;
    uint8_t* lines(size_t n) {
        bytes.resize(n + 63);
        return bytes.data() + (64 - reinterpret_cast<uintptr_t>(bytes.data()) % 64) % 64;
    }
};

// Rounds m input rows for the integer kernels, rows spread over the pool.
Int8Input prepareInt8(const QuantizedMatrix& w, const float* x, int64_t m, Int8Storage& s, ThreadPool* pool) {
    // Group sums padded with zeros to whole vectors of the kernels.
    const int64_t lanes = w.cols * w.bits / 32, groups = roundUp(w.cols / w.groupSize, 16);
    const size_t qBytes = size_t(roundUp(m * w.cols, 64)), scaleBytes = size_t(roundUp(m * lanes * 4, 64));
    const size_t bytes = qBytes + scaleBytes + size_t(m * groups * 4);
    auto* q = reinterpret_cast<int8_t*>(s.lines(bytes));
    auto* scales = reinterpret_cast<float*>(q + qBytes);
    auto* sums = reinterpret_cast<float*>(q + qBytes + scaleBytes);
    std::fill(sums, sums + m * groups, 0.0f);
    auto rows = [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t)
            kernels::int8QuantizeRow(w, x + t * w.cols, q + t * w.cols, scales + t * lanes,
                                     sums + t * groups);
    };
    if (pool && m > 1)
        pool->parallelFor(m, rows, 8);
    else
        rows(0, m);
    return {q, scales, sums, lanes, groups};
}

} // namespace

bool usesInt8Activations(const QuantizedMatrix& w) {
    const bool groupOk = w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128;
    return w.activations == ActivationPrecision::Int8 && (w.bits == 2 || w.bits == 4 || w.bits == 8) &&
           groupOk && supported(w) && (w.cols * w.bits / 8) % 32 == 0 && kernels::int8Available();
}

void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out) {
    if (!supported(w))
        return reference::quantizedDequantizeRow(w, row, out);
    kernels::quantizedDequantizeRow(w, row, out);
}

// Products over the input rounded as the integer path rounds it, in floats.
static void roundedFloatMatMul(const QuantizedMatrix& w, const float* x, int64_t m, float* y,
                               ThreadPool* pool, const ProductFinish* finish = nullptr) {
    std::vector<float> rounded(size_t(m * w.cols));
    int8_t q[kActivationBlock];
    for (int64_t b = 0; b < m * w.cols; b += kActivationBlock) {
        const float dx = quantizeActivationBlock(x + b, q);
        for (int64_t i = 0; i < kActivationBlock; ++i)
            rounded[size_t(b + i)] = dx * float(q[i]);
    }
    QuantizedMatrix exact = w;
    exact.activations = ActivationPrecision::Float;
    quantizedMatMul(exact, rounded.data(), m, y, pool, finish);
}

// Products of matrices of one layout over m >= 2 input rows on the integer path: the input rounded
// once; tasks are blocks of tokens by tiles of rows of every part, token blocks outermost so the
// threads share one block's input in cache while the weights stream.
static void int8MatMul(const MatMulPart* parts, size_t count, const float* x, int64_t m, ThreadPool* pool) {
    const QuantizedMatrix& layout = *parts[0].w;
    Int8Storage storage;
    const Int8Input in = prepareInt8(layout, x, m, storage, pool);
    const bool gemm = kernels::int8GemmFits(layout);
    int64_t tokenBlock, tileRows = kTileRows;
    if (gemm) {
        // A task unpacks its tile once for all its tokens, so the blocks of tokens are long, and the
        // tiles as large as keeps the unpacked rows (9/8 bytes a weight) in a core's own cache,
        // but small enough that every thread has several.
        tokenBlock = std::min<int64_t>(m, 256);
        int64_t rows = 0;
        for (size_t p = 0; p < count; ++p)
            rows += parts[p].w->rows;
        const int64_t fit = (256 << 10) / (layout.cols * 9 / 8);
        const int64_t threads = pool ? pool->size() : 1;
        const int64_t spread = rows * ((m + tokenBlock - 1) / tokenBlock) / (8 * threads);
        tileRows = std::clamp<int64_t>(std::min(fit, spread) / 12 * 12, 12, 96);
    } else {
        const int64_t tokenBytes = layout.cols + 4 * (in.lanes + in.groups);
        tokenBlock = std::clamp<int64_t>((512 << 10) / tokenBytes / 4 * 4, 4, 128);
    }
    const int64_t tokenBlocks = (m + tokenBlock - 1) / tokenBlock;
    // The first tile of each part among all the parts' tiles.
    std::vector<int64_t> first(count + 1, 0);
    for (size_t p = 0; p < count; ++p)
        first[p + 1] = first[p] + (parts[p].w->rows + tileRows - 1) / tileRows;
    const int64_t tiles = first[count];
    // Task i's part, and its rows within the part.
    auto rowsOf = [&](int64_t i, int64_t& r0, int64_t& r1) {
        const int64_t tile = i % tiles;
        const size_t p = size_t(std::upper_bound(first.begin(), first.end(), tile) - first.begin()) - 1;
        r0 = (tile - first[p]) * tileRows;
        r1 = std::min(parts[p].w->rows, r0 + tileRows);
        return p;
    };
    const int64_t tasks = tokenBlocks * tiles;
    auto work = [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            int64_t r0, r1;
            const size_t p = rowsOf(i, r0, r1);
            const QuantizedMatrix& w = *parts[p].w;
            const int64_t t0 = i / tiles * tokenBlock, t1 = std::min(m, t0 + tokenBlock);
            // A thread goes on with the task after this one, unless another took it meanwhile.
            kernels::UpcomingRows next;
            if (i + 1 < tasks)
                next.w = parts[rowsOf(i + 1, next.r0, next.r1)].w;
            if (gemm)
                kernels::int8Gemm(w, in, t0, t1, r0, r1, parts[p].y, w.rows, next);
            else
                kernels::int8Product(w, in, t0, t1, r0, r1, parts[p].y, w.rows);
            if (parts[p].finish)
                (*parts[p].finish)(t0, t1, r0, r1);
        }
    };
    if (pool)
        pool->parallelFor(tasks, work, 1);
    else
        work(0, tasks);
}

struct PreparedInput::Data {
    const float* x = nullptr;
    int64_t cols = 0;
    int bits = 0, groupSize = 0;
    ActivationPrecision activations = ActivationPrecision::Int8;
    enum class Form : uint8_t { Int8, Float, Plain } form = Form::Plain; // Plain: x as it is
    Int8Storage storage;
    Int8Input int8;
    PreparedVector vector;
};

PreparedInput::PreparedInput() : d_(std::make_unique<Data>()) {}
PreparedInput::~PreparedInput() = default;

bool PreparedInput::fits(const QuantizedMatrix& w) const {
    return d_->x && d_->cols == w.cols && d_->bits == w.bits && d_->groupSize == w.groupSize &&
           d_->activations == w.activations;
}

void prepareInput(const QuantizedMatrix& w, const float* x, PreparedInput& in) {
    PreparedInput::Data& d = *in.d_;
    d.x = x;
    d.cols = w.cols, d.bits = w.bits, d.groupSize = w.groupSize, d.activations = w.activations;
    using Form = PreparedInput::Data::Form;
    if (w.activations == ActivationPrecision::RoundedFloat || !supported(w)) {
        d.form = Form::Plain;
    } else if (usesInt8Activations(w)) {
        d.form = Form::Int8;
        d.int8 = prepareInt8(w, x, 1, d.storage, nullptr);
    } else {
        d.form = Form::Float;
        d.vector.prepare(w, x);
    }
}

void quantizedMatVecRows(const QuantizedMatrix& w, const PreparedInput& in, int64_t r0, int64_t r1,
                         float* y) {
    const PreparedInput::Data& d = *in.d_;
    switch (d.form) {
    case PreparedInput::Data::Form::Int8:
        return kernels::int8Product(w, d.int8, 0, 1, r0, r1, y, w.rows);
    case PreparedInput::Data::Form::Float:
        return d.vector.rows(w, r0, r1, y);
    case PreparedInput::Data::Form::Plain:
        return quantizedMatVec(rowSlice(w, r0, r1), d.x, y + r0, nullptr);
    }
}

void quantizedMatVec(const QuantizedMatrix& w, const float* x, float* y, ThreadPool* pool) {
    if (w.activations == ActivationPrecision::RoundedFloat)
        return roundedFloatMatMul(w, x, 1, y, pool);
    if (!supported(w))
        return reference::quantizedMatVec(w, x, y);
    // Kept per thread, so no allocation per product; the workers read the caller's copy.
    thread_local PreparedInput prepared;
    PreparedInput& in = prepared;
    prepareInput(w, x, in);
    // Exact float products take several times the work per weight byte of the integer ones, so
    // their tasks are smaller.
    int64_t grain = grainFor(w.cols * w.bits / 8) / (usesInt8Activations(w) ? 1 : 4);
    // A small product takes eight tasks a thread, so the threads finish close together.
    if (pool)
        grain = std::min(grain, w.rows / (int64_t(pool->size()) * 8) / 4 * 4);
    overRows(w.rows, pool, std::max<int64_t>(4, grain),
             [&](int64_t r0, int64_t r1) { quantizedMatVecRows(w, in, r0, r1, y); });
}

void quantizedMatMul(const QuantizedMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool,
                     const ProductFinish* finish) {
    if (w.activations == ActivationPrecision::RoundedFloat)
        return roundedFloatMatMul(w, x, m, y, pool, finish);
    if (!supported(w) || m == 1) {
        if (!supported(w))
            reference::quantizedMatMul(w, x, m, y);
        else
            quantizedMatVec(w, x, y, pool);
        if (finish)
            (*finish)(0, m, 0, w.rows);
        return;
    }
    // Two tokens or more take the tiled products, whose result for a token does not depend on how
    // many share the product.
    if (usesInt8Activations(w)) {
        const MatMulPart part{&w, y, finish};
        return int8MatMul(&part, 1, x, m, pool);
    }
    // Inputs in kernel order; then each task dequantizes a tile of rows, one block of columns at
    // a time, and multiplies it with every input row.
    auto prepared = Buffer::allocate(size_t(m * w.cols) * sizeof(float));
    float* xp = prepared->as<float>();
    for (int64_t t = 0; t < m; ++t)
        kernels::quantizedPrepareInput(w, x + t * w.cols, xp + t * w.cols);
    const int64_t block = columnBlock(w.cols, w.groupSize);
    const int64_t tiles = (w.rows + kTileRows - 1) / kTileRows;
    auto work = [&](int64_t b, int64_t e) {
        std::vector<float> tile(static_cast<size_t>(kTileRows * block));
        for (int64_t i = b; i < e; ++i) {
            const int64_t r0 = i * kTileRows;
            const int64_t rows = std::min(kTileRows, w.rows - r0);
            for (int64_t c0 = 0; c0 < w.cols; c0 += block) {
                const int64_t c1 = std::min(w.cols, c0 + block);
                kernels::quantizedDequantizeTile(w, r0, rows, c0, c1, tile.data());
                kernels::tileProduct(tile.data(), rows, xp + c0, w.cols, m, c1 - c0, y, w.rows, r0, c0 > 0);
            }
            if (finish)
                (*finish)(0, m, r0, r0 + rows);
        }
    };
    if (pool)
        pool->parallelFor(tiles, work, 1);
    else
        work(0, tiles);
}

void quantizedMatMulShared(const MatMulPart* parts, size_t count, const float* x, int64_t m,
                           ThreadPool* pool) {
    bool together = m > 1 && count > 1;
    for (size_t p = 0; p < count && together; ++p) {
        const QuantizedMatrix& w = *parts[p].w;
        together = usesInt8Activations(w) && w.cols == parts[0].w->cols && w.bits == parts[0].w->bits &&
                   w.groupSize == parts[0].w->groupSize;
    }
    if (!together) {
        for (size_t p = 0; p < count; ++p)
            quantizedMatMul(*parts[p].w, x, m, parts[p].y, pool, parts[p].finish);
        return;
    }
    int8MatMul(parts, count, x, m, pool);
}

void denseRow(const DenseMatrix& w, int64_t row, float* out) {
    kernels::denseRow(w, row, out);
}

void denseMatVec(const DenseMatrix& w, const float* x, float* y, ThreadPool* pool) {
    const int64_t elementBytes = w.type == ScalarType::F32 ? 4 : 2;
    overRows(w.rows, pool, grainFor(w.cols * elementBytes),
             [&](int64_t r0, int64_t r1) { kernels::denseMatVecRows(w, x, r0, r1, y); });
}

void denseMatMul(const DenseMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    if (m == 1) {
        for (int64_t t = 0; t < m; ++t)
            denseMatVec(w, x + t * w.cols, y + t * w.rows, pool);
        return;
    }
    // Rows padded with zeros to whole vectors.
    const int64_t k = roundUp(w.cols, int64_t(kernels::floatLanes()));
    auto padded = Buffer::allocate(size_t(m * k) * sizeof(float));
    float* xp = padded->as<float>();
    for (int64_t t = 0; t < m; ++t) {
        std::memcpy(xp + t * k, x + t * w.cols, size_t(w.cols) * sizeof(float));
        std::fill(xp + t * k + w.cols, xp + (t + 1) * k, 0.0f);
    }
    const int64_t block = k == w.cols ? columnBlock(k, 1) : k;
    const int64_t tiles = (w.rows + kTileRows - 1) / kTileRows;
    auto work = [&](int64_t b, int64_t e) {
        std::vector<float> tile(size_t(kTileRows * block), 0.0f);
        for (int64_t i = b; i < e; ++i) {
            const int64_t r0 = i * kTileRows;
            const int64_t rows = std::min(kTileRows, w.rows - r0);
            for (int64_t c0 = 0; c0 < k; c0 += block) {
                const int64_t c1 = std::min(k, c0 + block);
                const int64_t valid = std::min(c1, w.cols) - c0;
                for (int64_t r = 0; r < rows; ++r)
                    kernels::denseRowRange(w, r0 + r, c0, valid, tile.data() + r * (c1 - c0));
                kernels::tileProduct(tile.data(), rows, xp + c0, k, m, c1 - c0, y, w.rows, r0, c0 > 0);
            }
        }
    };
    if (pool)
        pool->parallelFor(tiles, work, 1);
    else
        work(0, tiles);
}

} // namespace orvik
