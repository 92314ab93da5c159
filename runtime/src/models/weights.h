#pragma once

// Binding a decoder's tensors from a safetensors archive: linear layers quantized in the MLX
// layout or dense, norms and biases, each checked for shape, dtype and finite values.

#include "core/buffer.h"
#include "io/safetensors.h"
#include "kernels/mxfp4.h"
#include "kernels/quantized.h"
#include "kernels/ternary.h"
#include "models/config.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class ThreadPool;

// A bias vector read where it lies in the weights, in its stored type: a copy in floats would
// add its size again to the memory the mapped files already take.
struct BiasView {
    const void* data = nullptr;
    ScalarType type = ScalarType::F32;
    int64_t size = 0;
    bool empty() const { return size == 0; }
    // y[i][r] += bias[r] for m rows of `size` values, the rows spread over the pool when given.
    void addTo(float* y, int64_t m, ThreadPool* pool = nullptr) const;
    // The values as floats: the stored ones, or a conversion into `room`.
    const float* floats(std::vector<float>& room) const;
    // Elements [r0, r1).
    BiasView slice(int64_t r0, int64_t r1) const;
};

// A rows x cols weight (out x in) with an optional bias.
class Linear {
public:
    int64_t rows() const { return rows_; }
    int64_t cols() const { return cols_; }
    bool quantized() const { return quantized_; }
    bool ternary() const { return ternary_; }
    const QuantizedMatrix& quantizedMatrix() const { return q_; }
    // The matrix whose products take a PreparedInput, or null for dense and MXFP4 weights.
    const QuantizedMatrix* preparable() const { return quantized_ && !mxfp4_ ? &q_ : nullptr; }
    // The MXFP4 matrix, whose products take an Mxfp4Input, or null.
    const Mxfp4Matrix* mxfp4Preparable() const { return mxfp4_ ? &f_ : nullptr; }
    // How a quantized matrix takes its input (set from the quantization config when bound).
    void setActivations(ActivationPrecision a) { q_.activations = f_.activations = a; }
    // Bytes of weight data read per product (for bandwidth figures).
    size_t weightBytes() const { return weightBytes_; }

    // y[rows] = W x + b
    void apply(const float* x, float* y, ThreadPool* pool) const;
    // y[m][rows] = x[m][cols] W^T + b, then `finish` over blocks of y when given: block by block
    // as the products' tasks compute them for quantized weights, all of y at once otherwise.
    void apply(const float* x, int64_t m, float* y, ThreadPool* pool,
               const ProductFinish* finish = nullptr) const;
    // Row `r` of W as floats (embedding look-up).
    void row(int64_t r, float* out) const;
    // y[0, r1 - r0) = rows [r0, r1) of W x, without bias, on the calling thread. Slow for ternary
    // matrices, whose rows interleave in the bytes: their products go whole.
    void applyRows(const float* x, int64_t r0, int64_t r1, float* y) const;
    void addBias(float* y) const;
    bool hasBias() const { return !bias_.empty(); }
    // Rows [r0, r1) as a matrix of their own, over the same weight data: one part of a fused
    // projection. Not for ternary matrices, whose rows interleave in the bytes.
    Linear rowRange(int64_t r0, int64_t r1) const;

private:
    friend class WeightBinder;
    friend void applyShared(std::initializer_list<std::pair<const Linear*, float*>> parts, const float* x,
                            int64_t m, ThreadPool* pool);
    bool quantized_ = false;
    bool mxfp4_ = false;   // quantized in the MXFP4 layout, in f_
    bool ternary_ = false; // BitNet's ternary weights, in t_
    QuantizedMatrix q_;
    TernaryMatrix t_;
    Mxfp4Matrix f_;
    DenseMatrix d_;
    int64_t rows_ = 0, cols_ = 0;
    BiasView bias_;
    size_t weightBytes_ = 0;
};

// One product of several: y = W x + b for one input vector.
struct LinearPart {
    const Linear* w = nullptr;
    const float* x = nullptr;
    float* y = nullptr;
};

// The products of `count` parts as a single job for the pool: one hand-over instead of one per
// matrix when decoding, and each input prepared once for all the parts that take it.
void applyParts(const LinearPart* parts, size_t count, ThreadPool* pool);

// y_i = W_i x + b_i for up to eight matrices over one input, as one job.
void applyShared(std::initializer_list<std::pair<const Linear*, float*>> parts, const float* x,
                 ThreadPool* pool);

// y_i[m][rows_i] = x[m][cols] W_i^T + b_i for up to eight matrices over the same input rows:
// quantized ones of one layout as one job over the input rounded once (one row goes as the form
// above takes it). The outputs are those each Linear::apply gives.
void applyShared(std::initializer_list<std::pair<const Linear*, float*>> parts, const float* x, int64_t m,
                 ThreadPool* pool);

// g = gate x and u = up x for one input as one job, the two matrices' rows taken together: each
// task then calls finish(r0, r1) on the rows it computed, so that a gated feed-forward's
// activation needs no pass of its own. False (and nothing computed) unless the two have the same
// rows and no bias.
bool applyGatedPair(const Linear& gate, const Linear& up, const float* x, float* g, float* u,
                    const std::function<void(int64_t, int64_t)>& finish, ThreadPool* pool);

class WeightBinder {
public:
    WeightBinder(const SafetensorsArchive& archive, const QuantizationConfig& quantization);

    // `path` is the module name (without ".weight").
    Linear linear(const std::string& path, int64_t rows, int64_t cols, bool bias);
    // The `count` matrices of one tensor stacked over experts, [count][rows][cols] in the layout of
    // `linear` (and a bias of [count][rows]), each bound as a Linear over its own slice.
    std::vector<Linear> stacked(const std::string& path, int64_t count, int64_t rows, int64_t cols,
                                bool bias);
    // A norm's weight as floats, `plusOne` adding 1 to each.
    std::vector<float> vector(const std::string& name, int64_t size, bool plusOne = false);
    // A float tensor of one of the given shapes, as its elements in order.
    std::vector<float> floats(const std::string& name, std::initializer_list<std::vector<int64_t>> shapes);
    bool has(const std::string& name) const { return archive_.find(name) != nullptr; }
    // The tensor `name` as the files hold it, or null.
    const TensorView* find(const std::string& name) const { return archive_.find(name); }

    // Copies of the tensors whose data in the file was not aligned as their kernels read it.
    std::vector<std::shared_ptr<Buffer>> takeCopies() { return std::move(copies_); }

private:
    const TensorView& require(const std::string& name) const;
    // The tensor's data where it lies when its kernels can read it there, else a copy.
    const void* aligned(const TensorView& t);
    ScalarType floatType(const TensorView& t) const;
    void checkShape(const TensorView& t, std::vector<int64_t> expected) const;
    void checkFinite(const TensorView& t) const;
    // A ternary weight with its scale into `l`.
    void bindTernary(const TensorView& w, const TensorView& scale, int64_t rows, int64_t cols, Linear& l);
    // The MXFP4 weight and scales of `count` stacked matrices (1: a plain one) into `out`.
    void bindMxfp4(const TensorView& w, const TensorView& scales, std::vector<int64_t> lead, int64_t rows,
                   int64_t cols, std::vector<Linear>& out);
    std::vector<float> toFloats(const TensorView& t, bool plusOne) const;
    // The bias tensor `name` of `size` values, checked.
    BiasView biasView(const std::string& name, int64_t size);

    const SafetensorsArchive& archive_;
    const QuantizationConfig& quantization_;
    std::vector<std::shared_ptr<Buffer>> copies_;
};

// "model.safetensors" for a view's file path: errors name files, never folders.
std::string fileNameOf(const std::string& path);

} // namespace orvik
