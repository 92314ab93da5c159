/*
 * Runs linear attention whose past is held in a fixed-size matrix per head, so the cost of a token
 * does not grow with the length. The public forward() cuts the input into pieces and passes the
 * same state through them in order; each piece projects, updates the heads in parallel, then
 * norms, gates and projects back. The state is changed in place, so pieces must run in sequence.
 */
#include "models/lightning_attention.h"

#include "core/thread_pool.h"
#include "models/kv_cache.h"
#include "models/recurrent_kernels.h"

#include <algorithm>
#include <cmath>

namespace orvik {

LightningAttention::LightningAttention(WeightBinder& bind, const std::string& prefix, int64_t hidden,
                                       int64_t heads, int64_t headDim, int64_t layer, int64_t layers)
    : hidden_(hidden), heads_(heads), headDim_(headDim) {
    const int64_t width = heads * headDim;
    qkv_ = bind.linear(prefix + "qkv_proj", 3 * width, hidden, false);
    gate_ = bind.linear(prefix + "output_gate", width, hidden, false);
    out_ = bind.linear(prefix + "out_proj", hidden, width, false);
    norm_ = bind.vector(prefix + "norm.weight", width);
    const double base = std::pow(2.0, -8.0 / double(heads));
    // The small constant keeps a one-layer model from dividing by zero. With 8 heads base is 0.5,
    // so slopes at layer 0 are about 0.5, 0.25 and so on, while in the last layer they are near
    // zero and the state hardly fades.
    const double depth = 1.0 - double(layer) / (double(layers - 1) + 1e-5) + 1e-5;
    for (int64_t h = 0; h < heads; ++h)
        decay_.push_back(float(std::exp(-std::pow(base, double(h + 1)) * depth)));
}

void LightningAttention::forward(const float* x, int64_t n, float* state, float* out,
                                 ThreadPool* pool) const {
    // A piece reads its own rows of x before it writes the same rows of out.
    for (int64_t t0 = 0; t0 < n; t0 += kPiece)
        forwardPiece(x + t0 * hidden_, std::min(kPiece, n - t0), state, out + t0 * hidden_, pool);
}

void LightningAttention::forwardPiece(const float* x, int64_t n, float* state, float* out,
                                      ThreadPool* pool) const {
    const int64_t D = headDim_, width = heads_ * D;
    std::vector<float> qkv(size_t(n * 3 * width)), gate(size_t(n * width)), y(size_t(n * width));
    qkv_.apply(x, n, qkv.data(), pool);
    gate_.apply(x, n, gate.data(), pool);
    for (float& v : qkv)
        v = recurrent::silu(v);
    // Heads by themselves, token by token: the state takes k^T v, then the output reads q S.
    auto heads = [&](int64_t h0, int64_t h1) {
        for (int64_t h = h0; h < h1; ++h) {
            // A row holds q, k and v side by side for each head, so with D = 64 head 2 starts at
            // 384.
            const float* q = qkv.data() + h * 3 * D;
            decayedLinearAttention(state + h * D * D, q, q + D, q + 2 * D, 3 * width, decay_[size_t(h)], n, D,
                                   y.data() + h * D, width);
        }
    };
    // Each head touches its own D * D block of state and its own columns of y, so no locking is
    // needed.
    pool->parallelFor(heads_, heads, 1);
    for (int64_t t = 0; t < n; ++t) {
        float* yt = y.data() + t * width;
        const float* g = gate.data() + t * width;
        double ss = 0;
        for (int64_t i = 0; i < width; ++i)
            ss += double(yt[i]) * yt[i];
        // The mean covers all heads, so it has to wait for the parallel part. The 1e-6 keeps an
        // all-zero row finite.
        const float scale = float(1.0 / std::sqrt(ss / double(width) + 1e-6));
        for (int64_t i = 0; i < width; ++i)
            yt[i] = yt[i] * scale * norm_[size_t(i)] / (1.0f + std::exp(-g[i]));
    }
    out_.apply(y.data(), n, out, pool);
}

void LightningAttention::forward(const float* x, float* out, const MixerStep& step,
                                 const ProductFinish*) const {
    forward(x, step.n, step.cache->recurrent()->layer(step.layer), out, step.pool);
}

} // namespace orvik
