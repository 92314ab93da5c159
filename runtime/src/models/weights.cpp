/*
 * Turns the named tensors of mapped weight files into matrices and biases, and runs the products
 * with them. WeightBinder looks a tensor up, checks its shape, dtype and float values, and fills a
 * Linear whose pointers lead into the mapping, or into copies_ where the data is misaligned; both
 * must outlive the Linear. A Linear holds one of four layouts (ternary, mxfp4, affine quantized or
 * dense), and its flags pick the kernel of each product. applyParts, applyGatedPair and
 * applyShared run several products together, sharing prepared inputs between matrices of the same
 * layout.
 */
#include "models/weights.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace orvik {

namespace {

// Gives text such as "[16, 64]" for error messages; a tensor without dimensions gives "[]".
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// Every tensor's scales are read at load, so this runs over tens of megabytes: in runs of a fixed
// length without an early exit, which the compiler turns into vector code.
template <class Word> bool allFinite(const void* data, size_t count, Word exponentMask) {
    // A float is infinite or NaN exactly when all its exponent bits are set, so one mask finds
    // both. For F16, infinity 0x7c00 keeps the whole mask 0x7c00, while the largest finite value
    // 0x7bff leaves 0x7800.
    const auto* p = static_cast<const uint8_t*>(data);
    constexpr size_t kRun = 64;
    auto infinite = [&](size_t i) {
        // Copied out rather than read through a Word pointer: the check runs on the mapped bytes
        // before aligned() has seen them, so p may sit at any address.
        Word w;
        std::memcpy(&w, p + i * sizeof(Word), sizeof(Word));
        return Word((w & exponentMask) == exponentMask);
    };
    size_t i = 0;
    // With 130 values, two runs of 64 go here and the last two in the loop below. No values at all
    // count as finite.
    for (; i + kRun <= count; i += kRun) {
        Word bad = 0;
        for (size_t j = 0; j < kRun; ++j)
            bad |= infinite(i + j);
        if (bad)
            return false;
    }
    for (; i < count; ++i)
        if (infinite(i))
            return false;
    return true;
}

} // namespace

std::string fileNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// F32 data is returned in place and room stays untouched; the 2-byte types are converted into
// room. The result is therefore valid only until room is next changed, and room must outlive its
// use.
const float* BiasView::floats(std::vector<float>& room) const {
    if (type == ScalarType::F32)
        return static_cast<const float*>(data);
    room.resize(size_t(size));
    for (int64_t r = 0; r < size; ++r)
        room[size_t(r)] = toFloat(data, type, r);
    return room.data();
}

void BiasView::addTo(float* y, int64_t m, ThreadPool* pool) const {
    // Size 0 means there is no bias. Leaving here also keeps the division by size below from
    // dividing by zero.
    if (size == 0)
        return;
    // Converted once per call, not once per row, into room kept per thread: a decoded token adds
    // hundreds of biases.
    thread_local std::vector<float> converted;
    // The pool's threads read the caller's converted values through this pointer. Naming the
    // thread_local vector inside the lambda would reach each worker's own vector instead.
    const float* b = floats(converted);
    auto rows = [&, n = size](int64_t from, int64_t to) {
        for (int64_t i = from; i < to; ++i) {
            float* row = y + i * n;
            for (int64_t r = 0; r < n; ++r)
                row[r] += b[r];
        }
    };
    // A chunk holds about 16384 additions: a size of 4096 gives 4 rows. Sizes above 16384 would
    // give 0, hence the lower bound of 1.
    if (pool && m > 1)
        pool->parallelFor(m, rows, std::max<int64_t>(1, 16384 / size));
    else
        rows(0, m);
}

// A view of entries [r0, r1) over the same data, with nothing copied. The offset is in bytes:
// slice(8, 16) of F16 values starts 16 bytes in and has size 8. The range is the caller's to keep
// within the view.
BiasView BiasView::slice(int64_t r0, int64_t r1) const {
    BiasView part = *this;
    part.data = static_cast<const uint8_t*>(data) + size_t(r0) * (type == ScalarType::F32 ? 4 : 2);
    part.size = r1 - r0;
    return part;
}

void Linear::apply(const float* x, float* y, ThreadPool* pool) const {
    // mxfp4_ has to be tested before quantized_: bindMxfp4 sets both flags but fills f_ alone, so
    // testing quantized_ first would run the affine kernel on an empty q_.
    if (ternary_)
        ternaryMatMul(t_, x, 1, y, pool);
    else if (mxfp4_)
        mxfp4MatVec(f_, x, y, pool);
    else if (quantized_)
        quantizedMatVec(q_, x, y, pool);
    else
        denseMatVec(d_, x, y, pool);
    bias_.addTo(y, 1);
}

// Adds b to the block [t0, t1) x [r0, r1) of y ([..][rows]), as the product's task finishes it.
static void addBiasToBlock(float* y, int64_t rows, const float* b, int64_t t0, int64_t t1, int64_t r0,
                           int64_t r1) {
    // rows is the full width of y, not that of the block: with rows = 100, the block [2, 3) x [16,
    // 32) touches y[216] to y[231].
    for (int64_t t = t0; t < t1; ++t) {
        float* row = y + t * rows;
        for (int64_t r = r0; r < r1; ++r)
            row[r] += b[r];
    }
}

// For m inputs, y is [m][rows]. finish is called on blocks whose values are final, bias included:
// for affine matrices with m > 1 by the tasks, possibly several at once, and otherwise a single
// time over the whole output.
void Linear::apply(const float* x, int64_t m, float* y, ThreadPool* pool, const ProductFinish* finish) const {
    if (quantized_ && !ternary_ && !mxfp4_ && m > 1) {
        // The bias goes on each block of the product as its task finishes it.
        thread_local std::vector<float> converted;
        // Null without a bias, in which case finish is handed to the product as it is. The lambda
        // below captures this pointer, so workers read the caller's converted values.
        const float* b = bias_.empty() ? nullptr : bias_.floats(converted);
        const int64_t rows = rows_;
        const ProductFinish biased = [&](int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
            addBiasToBlock(y, rows, b, t0, t1, r0, r1);
            // Runs after the bias so that finish sees the final values of the block.
            if (finish)
                (*finish)(t0, t1, r0, r1);
        };
        quantizedMatMul(q_, x, m, y, pool, b ? &biased : finish);
        return;
    }
    if (m == 1)
        apply(x, y, pool);
    else if (ternary_)
        ternaryMatMul(t_, x, m, y, pool);
    else if (mxfp4_)
        mxfp4MatMul(f_, x, m, y, pool);
    else
        denseMatMul(d_, x, m, y, pool);
    // With m == 1 the call above has already added the bias; adding it here too would count it
    // twice.
    if (m > 1)
        bias_.addTo(y, m, pool);
    // These kernels do not report blocks, so finish gets the whole output once, on the calling
    // thread.
    if (finish)
        (*finish)(0, m, 0, rows_);
}

// Writes row r of the matrix as floats, for use as an embedding table. The bias plays no part.
void Linear::row(int64_t r, float* out) const {
    if (ternary_)
        throw ModelFormatError("A ternary matrix cannot serve as embeddings");
    if (mxfp4_)
        mxfp4DequantizeRow(f_, r, out);
    else if (quantized_)
        quantizedDequantizeRow(q_, r, out);
    else
        denseRow(d_, r, out);
}

// Computes rows [r0, r1) on the calling thread, as it runs inside a task of the pool. In the
// layouts sliced below, row r0 becomes row 0 of the slice, so its result goes to y[0]. The bias is
// left out; applyPartsWith adds it once all rows are done.
void Linear::applyRows(const float* x, int64_t r0, int64_t r1, float* y) const {
    if (ternary_) {
        ternaryMatVecRows(t_, x, r0, r1, y);
    } else if (mxfp4_) {
        // Eight values share a 32-bit word and each group has a one-byte scale. With 64 columns
        // and groups of 32, r0 = 16 skips 128 words and 32 scale bytes.
        Mxfp4Matrix slice = f_;
        slice.packed = f_.packed + r0 * (f_.cols / 8);
        slice.scales = f_.scales + r0 * (f_.cols / kMxfp4Group);
        slice.rows = r1 - r0;
        mxfp4MatVec(slice, x, y, nullptr);
    } else if (quantized_) {
        // packed advances in 32-bit words, scales and biases in bytes. With 512 columns of 4 bits
        // in groups of 64, a row has 64 words and 8 groups, so r0 = 16 skips 1024 words and 128
        // scales, which are 256 bytes in F16.
        QuantizedMatrix slice = q_;
        const int64_t groups = q_.cols / q_.groupSize;
        const size_t scaleBytes = q_.scaleType == ScalarType::F32 ? 4 : 2;
        slice.packed = q_.packed + r0 * (q_.cols * q_.bits / 32);
        slice.scales = static_cast<const uint8_t*>(q_.scales) + size_t(r0 * groups) * scaleBytes;
        slice.biases = static_cast<const uint8_t*>(q_.biases) + size_t(r0 * groups) * scaleBytes;
        slice.rows = r1 - r0;
        quantizedMatVec(slice, x, y, nullptr);
    } else {
        // Both 2-byte float types, F16 and BF16, take the same offset.
        DenseMatrix slice = d_;
        const size_t elementBytes = d_.type == ScalarType::F32 ? 4 : 2;
        slice.data = static_cast<const uint8_t*>(d_.data) + size_t(r0 * d_.cols) * elementBytes;
        slice.rows = r1 - r0;
        denseMatVec(slice, x, y, nullptr);
    }
}

// Completes a product whose rows came from kernels that leave the bias out; it must run once per
// product.
void Linear::addBias(float* y) const {
    bias_.addTo(y, 1);
}

// Returns a matrix of rows [r0, r1) that points into the same weights, so what holds them must
// outlive the part too. An empty range is refused along with one outside the matrix.
Linear Linear::rowRange(int64_t r0, int64_t r1) const {
    if (r0 < 0 || r1 > rows_ || r0 >= r1)
        throw std::out_of_range("row range outside the matrix");
    // Four ternary rows share each byte, so a range of rows has in general no address of its own
    // to start from.
    if (ternary_)
        throw std::logic_error("ternary matrices are not split by rows");
    // The copy carries over the flags, column count, types and activation settings; what remains
    // is to move the pointers of the layout in use and set the row counts.
    Linear part = *this;
    part.rows_ = r1 - r0;
    if (mxfp4_) {
        part.f_.packed = f_.packed + r0 * (f_.cols / 8);
        part.f_.scales = f_.scales + r0 * (f_.cols / kMxfp4Group);
        part.f_.rows = r1 - r0;
    } else if (quantized_) {
        const int64_t groups = q_.cols / q_.groupSize;
        const size_t scaleBytes = q_.scaleType == ScalarType::F32 ? 4 : 2;
        part.q_.packed = q_.packed + r0 * (q_.cols * q_.bits / 32);
        part.q_.scales = static_cast<const uint8_t*>(q_.scales) + size_t(r0 * groups) * scaleBytes;
        part.q_.biases = static_cast<const uint8_t*>(q_.biases) + size_t(r0 * groups) * scaleBytes;
        part.q_.rows = r1 - r0;
    } else {
        const size_t elementBytes = d_.type == ScalarType::F32 ? 4 : 2;
        part.d_.data = static_cast<const uint8_t*>(d_.data) + size_t(r0 * d_.cols) * elementBytes;
        part.d_.rows = r1 - r0;
    }
    // Slicing an empty bias would give it a size of r1 - r0 over no data, turning "no bias" into
    // one that is read.
    if (!bias_.empty())
        part.bias_ = bias_.slice(r0, r1);
    // The part's share by rows: 100 of 400 rows of a 1,000,000-byte matrix count as 250,000 bytes.
    part.weightBytes_ = size_t(double(weightBytes_) * double(r1 - r0) / double(rows_));
    return part;
}

namespace {

// Inputs prepared once per layout of the parts that take them, kept per calling thread so that a
// product allocates nothing; Input is PreparedInput or Mxfp4Input, Matrix what it fits.
template <class Input> class PreparedInputs {
public:
    // Must run before each new job. Entries are matched by the address of x, and a buffer reused
    // at the same address with new values would otherwise find its old prepared input. The
    // allocations stay for the next job.
    void clear() { used_ = 0; }
    template <class Matrix, class Prepare>
    const Input* inputFor(const Matrix& w, const float* x, Prepare&& prepare) {
        // A prepared input is reused when it came from the same x and its layout fits w, so
        // matrices quantized differently each get their own.
        for (size_t i = 0; i < used_; ++i)
            if (for_[i] == x && inputs_[i]->fits(w))
                return inputs_[i].get();
        if (used_ == inputs_.size()) {
            inputs_.push_back(std::make_unique<Input>());
            for_.push_back(nullptr);
        }
        // used_ grows only after prepare returns, so a slot whose preparation throws is not
        // counted as filled.
        prepare(w, x, *inputs_[used_]);
        for_[used_] = x;
        return inputs_[used_++].get();
    }

private:
    // Held by pointer so that the addresses handed out by inputFor stay valid when a later part
    // makes the vector grow.
    std::vector<std::unique_ptr<Input>> inputs_;
    std::vector<const float*> for_;
    size_t used_ = 0;
};

} // namespace

namespace {

// The products of `count` parts in one job. With `finish`, the two parts have the same rows and
// are taken together, block by block, and finish(r0, r1) runs on each range of rows by the task
// that computed them.
void applyPartsWith(const LinearPart* parts, size_t count, ThreadPool* pool,
                    const std::function<void(int64_t, int64_t)>* finish) {
    // Rows of all matrices end to end, cut into blocks of whole 16-row runs.
    constexpr int64_t kBlock = 16;
    // Each input is prepared once for each layout of the parts that take it, not once per block;
    // the workers read the caller's copies.
    thread_local PreparedInputs<PreparedInput> affine;
    thread_local PreparedInputs<Mxfp4Input> mxfp4;
    thread_local std::vector<const PreparedInput*> affineInputs;
    thread_local std::vector<const Mxfp4Input*> mxfp4Inputs;
    thread_local std::vector<int64_t> first; // the first block of each matrix
    affine.clear();
    mxfp4.clear();
    affineInputs.assign(count, nullptr);
    mxfp4Inputs.assign(count, nullptr);
    // One entry more than there are parts: the last holds the total number of blocks.
    first.assign(count + 1, 0);
    size_t bytes = 0;
    bool allPrepared = true;
    for (size_t p = 0; p < count; ++p) {
        const LinearPart& part = parts[p];
        // Rounded up, so a block never spans two matrices: 40 rows take 3 blocks, the last with 8
        // rows.
        first[p + 1] = first[p] + (part.w->rows() + kBlock - 1) / kBlock;
        bytes += part.w->weightBytes();
        // Parts that offer neither kind of prepared input keep null entries in both lists and go
        // through applyRows.
        if (const QuantizedMatrix* q = part.w->preparable())
            affineInputs[p] = affine.inputFor(
                *q, part.x, [](const auto& w, const float* x, auto& in) { prepareInput(w, x, in); });
        else if (const Mxfp4Matrix* f = part.w->mxfp4Preparable())
            mxfp4Inputs[p] = mxfp4.inputFor(
                *f, part.x, [](const auto& w, const float* x, auto& in) { prepareMxfp4Input(w, x, in); });
        else
            allPrepared = false;
    }
    // Plain pointers taken on the calling thread. A thread_local named inside the lambdas would
    // mean the worker's own vector, not the one filled above.
    const auto* firstBlock = first.data();
    const auto* affineIn = affineInputs.data();
    const auto* mxfp4In = mxfp4Inputs.data();
    // The prepared kernels take the whole y and place rows by their index, while applyRows writes
    // from the start of what it is given, hence y + r0 there.
    auto rows = [&](size_t p, int64_t r0, int64_t r1) {
        const Linear& l = *parts[p].w;
        if (affineIn[p])
            quantizedMatVecRows(l.quantizedMatrix(), *affineIn[p], r0, r1, parts[p].y);
        else if (mxfp4In[p])
            mxfp4MatVecRows(*l.mxfp4Preparable(), *mxfp4In[p], r0, r1, parts[p].y);
        else
            l.applyRows(parts[p].x, r0, r1, parts[p].y + r0);
    };
    auto run = [&](int64_t b, int64_t e) {
        // Block numbers count rows of the first part and hold for the second as well, since both
        // have the same rows. Both products of a range are done before finish sees it; the minimum
        // trims the last block to the real row count.
        if (finish) {
            const int64_t r0 = b * kBlock, r1 = std::min(parts[0].w->rows(), e * kBlock);
            rows(0, r0, r1);
            rows(1, r0, r1);
            (*finish)(r0, r1);
            return;
        }
        // The part holding block b, then onwards.
        size_t p = size_t(std::upper_bound(firstBlock, firstBlock + count + 1, b) - firstBlock) - 1;
        // Parts of 40 and 20 rows give first = {0, 3, 5}. For blocks [2, 5) the search starts at
        // part 0 and takes its rows 32 to 40, then part 1 from row 0 to 20, trimmed from 32. A
        // part without rows has lo == hi and is passed over.
        for (; p < count && firstBlock[p] < e; ++p) {
            const int64_t lo = std::max(b, firstBlock[p]), hi = std::min(e, firstBlock[p + 1]);
            if (lo < hi)
                rows(p, (lo - firstBlock[p]) * kBlock,
                     std::min(parts[p].w->rows(), (hi - firstBlock[p]) * kBlock));
        }
    };
    // With finish, each block covers both parts, so the blocks of the first are all there are.
    const int64_t n = finish ? firstBlock[1] : firstBlock[count];
    // Pieces of about 64 KiB of weights, and for the small products of a decoding step at least
    // eight a thread (of 16 KiB or more): threads finish within a small piece of each other, as
    // they wait for the last. Parts whose input is prepared anew for every piece (dense ones)
    // take two pieces per thread instead.
    const int64_t pieces =
        !pool ? 1
        : allPrepared
            ? std::max<int64_t>({1, int64_t(bytes >> 16),
                                 std::min<int64_t>(int64_t(bytes >> 14), int64_t(pool->size()) * 8)})
            : std::clamp<int64_t>(int64_t(bytes >> 16), 1, int64_t(pool->size()) * 2);
    // For 1 MiB of weights on 8 threads, size alone gives 16 pieces; prepared parts raise that to
    // min(64, 64) = 64, while dense ones stay at 16. With fewer blocks than pieces the division
    // gives 0, so a chunk is at least one block.
    if (pool && pieces > 1)
        pool->parallelFor(n, run, std::max<int64_t>(1, n / pieces));
    else
        run(0, n);
    // Added after all the tasks, because the row kernels leave the bias out. With finish there is
    // none to add: applyGatedPair turns away matrices that have one.
    for (size_t p = 0; p < count && !finish; ++p)
        parts[p].w->addBias(parts[p].y);
}

} // namespace

// Computes y = w * x plus bias for each part. Tasks write to several parts at the same time, so
// the outputs must not overlap one another or an input.
void applyParts(const LinearPart* parts, size_t count, ThreadPool* pool) {
    // Ternary rows interleave four to a byte, so a ternary product goes whole, rounding its input
    // once and reading each byte once.
    if (std::any_of(parts, parts + count, [](const LinearPart& p) { return p.w->ternary(); })) {
        // One ternary part sends the whole list this way, the others included; apply adds each
        // bias itself.
        for (size_t p = 0; p < count; ++p)
            parts[p].w->apply(parts[p].x, parts[p].y, pool);
        return;
    }
    applyPartsWith(parts, count, pool, nullptr);
}

// Computes g and u together, and calls finish on each range of rows while both results are fresh,
// possibly from several threads at once on different ranges. On false nothing has been written and
// finish has not run, so the caller has to compute the products another way. A bias is refused
// because it would be added only after finish had read the values.
bool applyGatedPair(const Linear& gate, const Linear& up, const float* x, float* g, float* u,
                    const std::function<void(int64_t, int64_t)>& finish, ThreadPool* pool) {
    if (gate.rows() != up.rows() || gate.hasBias() || up.hasBias() || gate.ternary() || up.ternary())
        return false;
    const LinearPart parts[2] = {{&gate, x, g}, {&up, x, u}};
    applyPartsWith(parts, 2, pool, &finish);
    return true;
}

// All matrices take the same x, so its preparation is shared by those with a common layout. The
// list sits on the stack, which is where the limit of 8 comes from.
void applyShared(std::initializer_list<std::pair<const Linear*, float*>> parts, const float* x,
                 ThreadPool* pool) {
    std::array<LinearPart, 8> list;
    if (parts.size() > list.size())
        throw std::invalid_argument("applyShared takes at most 8 matrices");
    size_t count = 0;
    for (const auto& [w, y] : parts)
        list[count++] = {w, x, y};
    applyParts(list.data(), count, pool);
}

// The same for m inputs, with each y laid out as [m][rows]. The affine matrices go through one
// shared product; the others are computed one by one on the way.
void applyShared(std::initializer_list<std::pair<const Linear*, float*>> parts, const float* x, int64_t m,
                 ThreadPool* pool) {
    if (m == 1)
        return applyShared(parts, x, pool);
    if (parts.size() > 8)
        throw std::invalid_argument("applyShared takes at most 8 matrices");
    std::array<MatMulPart, 8> products;
    std::array<ProductFinish, 8> biased;
    // A vector for each part, since all converted biases must stay alive until the shared product
    // at the end has used them.
    std::array<std::vector<float>, 8> converted;
    size_t count = 0;
    for (const auto& [w, y] : parts) {
        // ternary_ and mxfp4_ are tested as well because quantized_ is also set for mxfp4, whose
        // q_ is not filled. These parts get their bias inside apply.
        if (!w->quantized_ || w->ternary_ || w->mxfp4_) {
            w->apply(x, m, y, pool);
            continue;
        }
        // The bias goes on each block of the product as its task finishes it, as in apply.
        if (const float* b = w->bias_.empty() ? nullptr : w->bias_.floats(converted[count])) {
            const int64_t rows = w->rows_;
            float* out = y;
            // Captured by value: the function runs in the shared product after the loop, when the
            // variables of this iteration are gone.
            biased[count] = [b, rows, out](int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
                addBiasToBlock(out, rows, b, t0, t1, r0, r1);
            };
        }
        // biased is a fixed array, so the address stays good while later parts are added. Without
        // a bias its entry is an empty function and null is passed.
        products[count] = {&w->q_, y, biased[count] ? &biased[count] : nullptr};
        ++count;
    }
    quantizedMatMulShared(products.data(), count, x, m, pool);
}

WeightBinder::WeightBinder(const SafetensorsArchive& archive, const QuantizationConfig& quantization)
    : archive_(archive), quantization_(quantization) {}

// For tensors that have to be there. Optional ones, such as the scales that tell a quantized
// matrix from a dense one, are looked up with archive_.find instead.
const TensorView& WeightBinder::require(const std::string& name) const {
    const TensorView* t = archive_.find(name);
    if (!t)
        throw ModelFormatError("The weights lack the tensor \"" + name + "\"");
    return *t;
}

// The match is exact, number of dimensions included: [8] does not pass for [8, 1]. The matrices
// keep only row and column counts, so this is what ties those counts to the size of the data.
void WeightBinder::checkShape(const TensorView& t, std::vector<int64_t> expected) const {
    if (t.shape != expected)
        throw ModelFormatError(fileNameOf(t.file) + ": tensor \"" + t.name + "\" has shape " +
                               shapeText(t.shape) + ", expected " + shapeText(expected));
}

// Also serves as a check, since a tensor of integers ends in the exception.
ScalarType WeightBinder::floatType(const TensorView& t) const {
    switch (t.dtype) {
    case DType::F32:
        return ScalarType::F32;
    case DType::F16:
        return ScalarType::F16;
    case DType::BF16:
        return ScalarType::BF16;
    default:
        throw ModelFormatError(fileNameOf(t.file) + ": tensor \"" + t.name + "\" has dtype " +
                               std::string(dtypeName(t.dtype)) + ", expected a float type");
    }
}

// Reads every element, and through floatType refuses tensors that are not floats. The masks are
// the exponent bits of each type.
void WeightBinder::checkFinite(const TensorView& t) const {
    const size_t n = size_t(t.elements());
    bool ok = true;
    switch (floatType(t)) {
    case ScalarType::F32:
        ok = allFinite<uint32_t>(t.data, n, 0x7f800000u);
        break;
    case ScalarType::F16:
        ok = allFinite<uint16_t>(t.data, n, 0x7c00u);
        break;
    case ScalarType::BF16:
        ok = allFinite<uint16_t>(t.data, n, 0x7f80u);
        break;
    }
    if (!ok)
        throw ModelFormatError(fileNameOf(t.file) + ": tensor \"" + t.name +
                               "\" holds values that are not finite");
}

const void* WeightBinder::aligned(const TensorView& t) {
    // A file may put any tensor after one of an odd number of 2-byte values (Gemma 4's
    // layer_scalar). The kernels read packed words as bytes and 2-byte values at 2-byte alignment,
    // so only float32 data needs its own alignment.
    const size_t alignment = t.dtype == DType::F32 ? 4 : t.dtype == DType::U32 ? 1 : dtypeSize(t.dtype);
    // F32 data at an address two past a multiple of 4 is copied, while F16 data at the same
    // address is used in place.
    if (alignment <= 1 || reinterpret_cast<uintptr_t>(t.data) % alignment == 0)
        return t.data;
    // The caller gets a bare pointer, so copies_ has to keep the buffer alive for as long as a
    // matrix uses it.
    auto copy = Buffer::allocate(t.bytes);
    std::memcpy(copy->data(), t.data, t.bytes);
    copies_.push_back(copy);
    return copy->data();
}

// The tensors present beside the weight choose the layout: a ".weight_scale" means ternary,
// ".scales" means mxfp4 or affine as the configuration says for this path, and neither means
// dense. The sizes come from the caller and the file must agree with them.
Linear WeightBinder::linear(const std::string& path, int64_t rows, int64_t cols, bool bias) {
    Linear l;
    l.rows_ = rows;
    l.cols_ = cols;
    const TensorView& w = require(path + ".weight");
    const TensorView* scales = archive_.find(path + ".scales");
    if (const TensorView* ternaryScale = archive_.find(path + ".weight_scale"); ternaryScale) {
        bindTernary(w, *ternaryScale, rows, cols, l);
    } else if (auto spec = scales ? quantization_.forModule(path) : std::nullopt;
               spec && spec->mode == QuantSpec::Mode::mxfp4) {
        // bindMxfp4 fills a list so that stacked can use it too; here the list has one matrix and
        // no leading dimension.
        std::vector<Linear> one(1);
        bindMxfp4(w, *scales, {}, rows, cols, one);
        l = std::move(one.front());
    } else if (scales) {
        auto spec = quantization_.forModule(path);
        if (!spec)
            throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name +
                                   "\" is quantized but config.json gives no quantization for it");
        // Each row must split into whole groups and end on a 32-bit word. With 40 columns of 4
        // bits a row fills exactly 5 words, yet groups of 64 still refuse it.
        if (cols % spec->groupSize != 0 || (cols * spec->bits) % 32 != 0)
            throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name + "\" has " +
                                   std::to_string(cols) + " inputs, which do not split into groups of " +
                                   std::to_string(spec->groupSize));
        if (w.dtype != DType::U32)
            throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name + "\" has dtype " +
                                   std::string(dtypeName(w.dtype)) + ", expected U32");
        // The last dimension counts 32-bit words: 4096 columns of 4 bits are 512.
        checkShape(w, {rows, cols * spec->bits / 32});
        const TensorView& biases = require(path + ".biases");
        const int64_t groups = cols / spec->groupSize;
        checkShape(*scales, {rows, groups});
        checkShape(biases, {rows, groups});
        ScalarType st = floatType(*scales);
        // The matrix has a single scaleType for both, and the byte offsets into both are worked
        // out from it.
        if (floatType(biases) != st)
            throw ModelFormatError(fileNameOf(biases.file) + ": tensor \"" + biases.name +
                                   "\" differs in dtype from its scales");
        checkFinite(*scales);
        checkFinite(biases);
        l.quantized_ = true;
        l.q_.packed = static_cast<const uint32_t*>(aligned(w));
        l.q_.scales = aligned(*scales);
        l.q_.biases = aligned(biases);
        l.q_.scaleType = st;
        l.q_.rows = rows;
        l.q_.cols = cols;
        l.q_.bits = spec->bits;
        l.q_.groupSize = spec->groupSize;
        l.q_.activations = quantization_.activations;
        l.weightBytes_ = w.bytes + scales->bytes + biases.bytes;
    } else {
        checkShape(w, {rows, cols});
        checkFinite(w);
        l.d_.type = floatType(w);
        l.d_.data = aligned(w);
        l.d_.rows = rows;
        l.d_.cols = cols;
        l.weightBytes_ = w.bytes;
    }
    // Bound last because the mxfp4 branch replaces l as a whole, which would drop a bias set
    // earlier.
    if (bias)
        l.bias_ = biasView(path + ".bias", rows);
    return l;
}

// Expects the weights as bytes of shape [rows / 4, cols] and a scale of one element; l is changed
// only after all checks have passed.
void WeightBinder::bindTernary(const TensorView& w, const TensorView& scale, int64_t rows, int64_t cols,
                               Linear& l) {
    if (!quantization_.ternary)
        throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name +
                               "\" is ternary but config.json gives no bitnet quantization for it");
    if (w.dtype != DType::U8)
        throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name + "\" has dtype " +
                               std::string(dtypeName(w.dtype)) + ", expected U8 for ternary weights");
    if (rows % 4 != 0)
        throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name + "\" packs " +
                               std::to_string(rows) + " rows, which is not a multiple of 4");
    checkShape(w, {rows / 4, cols});
    if (scale.elements() != 1)
        throw ModelFormatError(fileNameOf(scale.file) + ": tensor \"" + scale.name + "\" has shape " +
                               shapeText(scale.shape) + ", expected [1]");
    const float s = toFloats(scale, false).front();
    // Zero is refused along with negative values, as the scale may be inverted below.
    if (!(s > 0))
        throw ModelFormatError(fileNameOf(scale.file) + ": tensor \"" + scale.name + "\" is not positive");
    // Each byte holds four 2-bit fields. Shifting by one lays each high bit over its low bit, and
    // 0x55 keeps the low positions. 0b00001100 leaves 0b00000100 and is refused; 0b10100100, with
    // the fields 2, 2, 1 and 0, leaves nothing and passes.
    const auto* bytes = static_cast<const uint8_t*>(w.data);
    // A field of 3 (both bits set) would be the value 2.
    for (size_t i = 0; i < w.bytes; ++i)
        if ((bytes[i] & (bytes[i] >> 1) & 0x55) != 0)
            throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name +
                                   "\" holds a value outside -1, 0 and 1");
    l.ternary_ = true;
    l.t_.packed = bytes;
    l.t_.rows = rows;
    l.t_.cols = cols;
    // The configuration says whether the stored scale divides or multiplies; inverting it here
    // lets t_.scale be a multiplier in both cases.
    l.t_.scale = quantization_.ternaryScaleDivides ? 1.0f / s : s;
    l.weightBytes_ = w.bytes;
}

// Fills the matrices already in out, whose number must equal the product of lead: no leading
// dimension for one matrix, {count} for a stack.
void WeightBinder::bindMxfp4(const TensorView& w, const TensorView& scales, std::vector<int64_t> lead,
                             int64_t rows, int64_t cols, std::vector<Linear>& out) {
    if (cols % kMxfp4Group != 0)
        throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name + "\" has " +
                               std::to_string(cols) + " inputs, which do not split into groups of 32");
    if (w.dtype != DType::U32)
        throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name + "\" has dtype " +
                               std::string(dtypeName(w.dtype)) + ", expected U32");
    if (scales.dtype != DType::U8)
        throw ModelFormatError(fileNameOf(scales.file) + ": tensor \"" + scales.name + "\" has dtype " +
                               std::string(dtypeName(scales.dtype)) + ", expected U8 for mxfp4 scales");
    // For lead {8}, 16 rows and 64 columns, the weights must be [8, 16, 8] and the scales [8, 16,
    // 2].
    auto shape = [&](int64_t last) {
        std::vector<int64_t> s = lead;
        s.push_back(rows);
        s.push_back(last);
        return s;
    };
    checkShape(w, shape(cols / 8));
    checkShape(scales, shape(cols / kMxfp4Group));
    const auto* scaleBytes = static_cast<const uint8_t*>(scales.data);
    // A scale is one byte holding an exponent, and 255 is the code that stands for NaN.
    if (std::find(scaleBytes, scaleBytes + scales.bytes, uint8_t(255)) != scaleBytes + scales.bytes)
        throw ModelFormatError(fileNameOf(scales.file) + ": tensor \"" + scales.name +
                               "\" holds values that are not finite");
    const auto* packed = static_cast<const uint8_t*>(aligned(w));
    // The checked shapes make all matrices the same size, so each starts at a fixed number of
    // bytes after the one before.
    const size_t count = out.size(), wordBytes = w.bytes / count, scaleStride = scales.bytes / count;
    for (size_t e = 0; e < count; ++e) {
        Linear& l = out[e];
        l.quantized_ = true;
        l.mxfp4_ = true;
        l.f_.packed = reinterpret_cast<const uint32_t*>(packed + e * wordBytes);
        l.f_.scales = scaleBytes + e * scaleStride;
        l.f_.rows = rows;
        l.f_.cols = cols;
        l.f_.activations = quantization_.activations;
        l.weightBytes_ = wordBytes + scaleStride;
        l.rows_ = rows;
        l.cols_ = cols;
    }
}

// Splits tensors with a leading dimension of count into that many matrices of rows x cols, each
// pointing at its own stretch of the shared data. Ternary weights are not looked for here.
std::vector<Linear> WeightBinder::stacked(const std::string& path, int64_t count, int64_t rows, int64_t cols,
                                          bool bias) {
    std::vector<Linear> out(static_cast<size_t>(count));
    const TensorView& w = require(path + ".weight");
    const TensorView* scales = archive_.find(path + ".scales");
    BiasView biases;
    if (bias) {
        const TensorView& t = require(path + ".bias");
        checkShape(t, {count, rows});
        checkFinite(t);
        // One view over the biases of all the matrices, cut into pieces of rows entries at the
        // end.
        biases = {aligned(t), floatType(t), count * rows};
    }
    auto sliceOf = [](const void* base, size_t bytes, int64_t e) {
        return static_cast<const uint8_t*>(base) + size_t(e) * bytes;
    };
    if (auto spec = scales ? quantization_.forModule(path) : std::nullopt;
        spec && spec->mode == QuantSpec::Mode::mxfp4) {
        bindMxfp4(w, *scales, {count}, rows, cols, out);
    } else if (scales) {
        auto spec = quantization_.forModule(path);
        if (!spec)
            throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name +
                                   "\" is quantized but config.json gives no quantization for it");
        if (cols % spec->groupSize != 0 || (cols * spec->bits) % 32 != 0)
            throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name + "\" has " +
                                   std::to_string(cols) + " inputs, which do not split into groups of " +
                                   std::to_string(spec->groupSize));
        if (w.dtype != DType::U32)
            throw ModelFormatError(fileNameOf(w.file) + ": tensor \"" + w.name + "\" has dtype " +
                                   std::string(dtypeName(w.dtype)) + ", expected U32");
        checkShape(w, {count, rows, cols * spec->bits / 32});
        // These are the offsets of the quantization groups. Within this branch the name hides the
        // outer biases, the vector added to the outputs.
        const TensorView& biases = require(path + ".biases");
        const int64_t groups = cols / spec->groupSize;
        checkShape(*scales, {count, rows, groups});
        checkShape(biases, {count, rows, groups});
        const ScalarType st = floatType(*scales);
        if (floatType(biases) != st)
            throw ModelFormatError(fileNameOf(biases.file) + ": tensor \"" + biases.name +
                                   "\" differs in dtype from its scales");
        checkFinite(*scales);
        checkFinite(biases);
        // Aligned as a whole before slicing, so a misaligned tensor is copied once for all the
        // matrices.
        const void* packed = aligned(w);
        const void* scaleData = aligned(*scales);
        const void* biasData = aligned(biases);
        for (int64_t e = 0; e < count; ++e) {
            Linear& l = out[size_t(e)];
            l.quantized_ = true;
            l.q_.packed = reinterpret_cast<const uint32_t*>(sliceOf(packed, w.bytes / size_t(count), e));
            l.q_.scales = sliceOf(scaleData, scales->bytes / size_t(count), e);
            l.q_.biases = sliceOf(biasData, biases.bytes / size_t(count), e);
            l.q_.scaleType = st;
            l.q_.rows = rows;
            l.q_.cols = cols;
            l.q_.bits = spec->bits;
            l.q_.groupSize = spec->groupSize;
            l.q_.activations = quantization_.activations;
            l.weightBytes_ = (w.bytes + scales->bytes + biases.bytes) / size_t(count);
        }
    } else {
        checkShape(w, {count, rows, cols});
        checkFinite(w);
        const void* data = aligned(w);
        for (int64_t e = 0; e < count; ++e) {
            Linear& l = out[size_t(e)];
            l.d_.type = floatType(w);
            l.d_.data = sliceOf(data, w.bytes / size_t(count), e);
            l.d_.rows = rows;
            l.d_.cols = cols;
            l.weightBytes_ = w.bytes / size_t(count);
        }
    }
    // Runs for every layout. Matrix e takes its own stretch of the biases: with 16 rows, matrix 2
    // gets entries 32 to 48.
    for (int64_t e = 0; e < count; ++e) {
        Linear& l = out[size_t(e)];
        l.rows_ = rows;
        l.cols_ = cols;
        if (!biases.empty())
            l.bias_ = biases.slice(e * rows, (e + 1) * rows);
    }
    return out;
}

// Accepts any of the given shapes. When none fits, the exception names the first as expected, so
// the list must not be empty and should start with the usual one.
std::vector<float> WeightBinder::floats(const std::string& name,
                                        std::initializer_list<std::vector<int64_t>> shapes) {
    const TensorView& t = require(name);
    if (std::find(shapes.begin(), shapes.end(), t.shape) == shapes.end())
        checkShape(t, *shapes.begin()); // names the shape expected
    return toFloats(t, false);
}

// Returns a copy of its own, independent of the mapping. plusOne is for values stored as their
// distance from one: 0.25 comes back as 1.25.
std::vector<float> WeightBinder::vector(const std::string& name, int64_t size, bool plusOne) {
    const TensorView& t = require(name);
    checkShape(t, {size});
    return toFloats(t, plusOne);
}

// Keeps the type the file has; conversion to float waits until the bias is used.
BiasView WeightBinder::biasView(const std::string& name, int64_t size) {
    const TensorView& t = require(name);
    checkShape(t, {size});
    checkFinite(t);
    return {aligned(t), floatType(t), size};
}

// Reads each element through memcpy because it works on the mapped data directly, which may be
// misaligned for its type. checkFinite comes first and refuses types that are not floats.
std::vector<float> WeightBinder::toFloats(const TensorView& t, bool plusOne) const {
    checkFinite(t);
    const int64_t size = t.elements();
    ScalarType type = floatType(t);
    std::vector<float> out(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) {
        float v;
        if (type == ScalarType::F32)
            std::memcpy(&v, static_cast<const uint8_t*>(t.data) + 4 * i, 4);
        else {
            // A local holds the 2-byte value so that toFloat reads it, as element 0, from an
            // aligned address.
            uint16_t h;
            std::memcpy(&h, static_cast<const uint8_t*>(t.data) + 2 * i, 2);
            v = toFloat(&h, type, 0);
        }
        out[size_t(i)] = plusOne ? 1.0f + v : v;
    }
    return out;
}

} // namespace orvik
