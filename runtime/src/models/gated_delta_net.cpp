/*
 * Runs a recurrent mixer over a run of tokens. Each piece is projected to q, k, v, an output gate
 * z and two per-head values b and a; q, k and v pass through a causal convolution, and every value
 * head then updates its own memory matrix and produces an output that is normed, gated by z and
 * projected back to the hidden width. The state holds the convolution's tail and the memories and
 * is carried from piece to piece and call to call, so tokens must arrive in order. Scratch buffers
 * are sized by the piece, not by the whole prompt.
 */
#include "models/gated_delta_net.h"

#include "core/thread_pool.h"
#include "models/kv_cache.h"
#include "models/recurrent_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvik {

namespace {

// For a very negative x the exponential becomes infinite and the result is 0 rather than NaN; x =
// 0 gives 0.5.
float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}
using recurrent::silu;
using recurrent::softplus;

// y may be x, as the sum is finished before anything is written. The small constant keeps an
// all-zero input at zero instead of dividing by zero. With scale 1, (3, 4) has a sum of 25 and
// becomes about (0.6, 0.8).
void l2normalize(const float* x, float* y, int64_t n, float scale) {
    float ss = 0;
    for (int64_t i = 0; i < n; ++i)
        ss += x[i] * x[i];
    const float r = scale / std::sqrt(ss + 1e-6f);
    for (int64_t i = 0; i < n; ++i)
        y[i] = x[i] * r;
}

} // namespace

GatedDeltaNet::GatedDeltaNet(WeightBinder& bind, const std::string& prefix, int64_t hidden, double eps,
                             const DeltaNetConfig& config)
    : c_(config), hidden_(hidden), eps_(float(eps)) {
    // These widths come first because the tensor shapes below are built from them. The convolution
    // covers q, k and v only; z goes around it.
    keyDim_ = c_.keyHeads * c_.keyHeadDim;
    valueDim_ = c_.valueHeads * c_.valueHeadDim;
    convDim_ = 2 * keyDim_ + valueDim_;
    // Only one of the two sets of projections is bound, and project() branches on the same flag.
    if (c_.fusedInput) {
        qkvz_ = bind.linear(prefix + "in_proj_qkvz", 2 * keyDim_ + 2 * valueDim_, hidden, false);
        ba_ = bind.linear(prefix + "in_proj_ba", 2 * c_.valueHeads, hidden, false);
    } else {
        qkv_ = bind.linear(prefix + "in_proj_qkv", convDim_, hidden, false);
        z_ = bind.linear(prefix + "in_proj_z", valueDim_, hidden, false);
        b_ = bind.linear(prefix + "in_proj_b", c_.valueHeads, hidden, false);
        a_ = bind.linear(prefix + "in_proj_a", c_.valueHeads, hidden, false);
    }
    out_ = bind.linear(prefix + "out_proj", hidden, valueDim_, false);
    // Stored [convDim][convKernel]; kept tap-major so the convolution runs along the channels.
    const std::vector<float> conv = bind.floats(prefix + "conv1d.weight", {{convDim_, c_.convKernel, 1}});
    conv_.resize(conv.size());
    // With 8 channels and 4 taps, tap 2 of channel 3 moves from index 3 * 4 + 2 = 14 to 2 * 8 + 3
    // = 19.
    for (int64_t ch = 0; ch < convDim_; ++ch)
        for (int64_t k = 0; k < c_.convKernel; ++k)
            conv_[size_t(k * convDim_ + ch)] = conv[size_t(ch * c_.convKernel + k)];
    decayRate_ = bind.vector(prefix + "A_log", c_.valueHeads);
    // The tensor holds a logarithm; it is turned once into the negated rate that forwardPiece
    // multiplies by.
    for (float& r : decayRate_)
        r = -std::exp(r);
    dtBias_ = bind.vector(prefix + "dt_bias", c_.valueHeads);
    // One head's width, shared by all value heads.
    norm_ = bind.vector(prefix + "norm.weight", c_.valueHeadDim);
}

// The convolution's past rows come first, then one keyHeadDim by valueHeadDim matrix per value
// head. forwardPiece splits the state in this order, so the two must change together.
size_t GatedDeltaNet::stateFloats() const {
    return size_t((c_.convKernel - 1) * convDim_ + c_.valueHeads * c_.keyHeadDim * c_.valueHeadDim);
}

size_t GatedDeltaNet::weightBytes() const {
    size_t total = out_.weightBytes();
    for (const Linear* l : {&qkvz_, &ba_, &qkv_, &z_, &b_, &a_})
        total += l->weightBytes();
    return total;
}

void GatedDeltaNet::project(const float* x, int64_t n, float* qkv, float* z, float* b, float* a,
                            ThreadPool* pool) const {
    const int64_t nv = c_.valueHeads;
    if (!c_.fusedInput) {
        if (n == 1) {
            applyShared({{&qkv_, qkv}, {&z_, z}, {&b_, b}, {&a_, a}}, x, pool);
        } else {
            qkv_.apply(x, n, qkv, pool);
            z_.apply(x, n, z, pool);
            b_.apply(x, n, b, pool);
            a_.apply(x, n, a, pool);
        }
        return;
    }
    // The fused projections are laid out per key head: [q k v z] and [b a], the value parts
    // holding that key head's group of value heads.
    const int64_t dk = c_.keyHeadDim, group = nv / c_.keyHeads, gv = group * c_.valueHeadDim;
    const int64_t width = 2 * keyDim_ + 2 * valueDim_;
    std::vector<float> mixed(size_t(n * width)), gates(size_t(n * 2 * nv));
    if (n == 1) {
        applyShared({{&qkvz_, mixed.data()}, {&ba_, gates.data()}}, x, pool);
    } else {
        qkvz_.apply(x, n, mixed.data(), pool);
        ba_.apply(x, n, gates.data(), pool);
    }
    for (int64_t t = 0; t < n; ++t) {
        const float* m = mixed.data() + t * width;
        float* row = qkv + t * convDim_;
        for (int64_t h = 0; h < c_.keyHeads; ++h) {
            // With dk = 4, dv = 3 and two value heads per key head, gv is 6 and a part is 20
            // floats: q at 0, k at 4, v at 8, z at 14. The copies regroup the parts into all q,
            // all k, then all v, the order the rest of the code indexes by.
            const float* part = m + h * (2 * dk + 2 * gv);
            std::memcpy(row + h * dk, part, size_t(dk) * 4);
            std::memcpy(row + keyDim_ + h * dk, part + dk, size_t(dk) * 4);
            std::memcpy(row + 2 * keyDim_ + h * gv, part + 2 * dk, size_t(gv) * 4);
            std::memcpy(z + t * valueDim_ + h * gv, part + 2 * dk + gv, size_t(gv) * 4);
            // Here too each key head has its own stretch: b for its group of value heads, then a
            // for the same heads.
            const float* ba = gates.data() + t * 2 * nv + h * 2 * group;
            std::memcpy(b + t * nv + h * group, ba, size_t(group) * 4);
            std::memcpy(a + t * nv + h * group, ba + group, size_t(group) * 4);
        }
    }
}

void GatedDeltaNet::forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    static_assert(kPiece % kDeltaRuleChunk == 0, "pieces keep the chunks of a single call");
    // A piece reads its own rows of x before it writes the same rows of out.
    for (int64_t t0 = 0; t0 < n; t0 += kPiece)
        forwardPiece(x + t0 * hidden_, std::min(kPiece, n - t0), state, out + t0 * hidden_, pool);
}

void GatedDeltaNet::forwardPiece(const float* x, int64_t n, float* state, float* out,
                                 ThreadPool* pool) const {
    const int64_t nv = c_.valueHeads, nk = c_.keyHeads, dk = c_.keyHeadDim, dv = c_.valueHeadDim,
                  K = c_.convKernel, tail = K - 1;
    // The extra rows in front are room for the convolution's history, so project() writes the new
    // tokens' rows after them.
    std::vector<float> rows(size_t((tail + n) * convDim_)), z(size_t(n * valueDim_)), b(size_t(n * nv)),
        a(size_t(n * nv));
    project(x, n, rows.data() + tail * convDim_, z.data(), b.data(), a.data(), pool);

    // The causal convolution over the state's tail and this call's rows, each output over its
    // own row; the last rows are the next state's tail.
    causalConvStep(rows.data(), convDim_, n, state, conv_.data(), convDim_, K, nullptr, false, pool);
    float* memories = state + tail * convDim_;

    // SiLU, then q and k normalized per key head, in place.
    float* mixed = rows.data();
    // q ends up with length 1/sqrt(dk), which is 0.125 for dk = 64, while k gets unit length.
    const float qScale = 1.0f / std::sqrt(float(dk));
    auto prepareRows = [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            float* m = mixed + t * convDim_;
            for (int64_t ch = 0; ch < convDim_; ++ch)
                m[ch] = silu(m[ch]);
            for (int64_t h = 0; h < nk; ++h) {
                l2normalize(m + h * dk, m + h * dk, dk, qScale);
                l2normalize(m + keyDim_ + h * dk, m + keyDim_ + h * dk, dk, 1.0f);
            }
        }
    };
    if (n > 1)
        pool->parallelFor(n, prepareRows, 4);
    else
        prepareRows(0, n);

    std::vector<float> o(size_t(n * valueDim_));
    const int64_t group = nv / nk;
    // Heads can run side by side because each writes only its own memory and its own columns of o.
    // Within a head the tokens stay in order, since each one changes the memory the next one
    // meets.
    auto heads = [&](int64_t h0, int64_t h1) {
        thread_local std::vector<float> gates;
        // The buffer is kept by the thread between calls, so it is resized before the pointers
        // into it are taken, and both halves are refilled for each head.
        gates.resize(size_t(2 * n));
        float* beta = gates.data();
        float* g = beta + n;
        for (int64_t h = h0; h < h1; ++h) {
            // Value heads of one group share a key head's q and k: with 16 key heads and 32 value
            // heads, value head 5 uses key head 2.
            const int64_t kh = h / group;
            for (int64_t t = 0; t < n; ++t) {
                beta[t] = sigmoid(b[size_t(t * nv + h)]);
                // The rate is negative and softplus is not, so g never rises above zero, while
                // beta stays between 0 and 1.
                g[t] = decayRate_[size_t(h)] * softplus(a[size_t(t * nv + h)] + dtBias_[size_t(h)]);
            }
            float* S = memories + h * dk * dv;
            const float* q = mixed + kh * dk;
            const float* k = mixed + keyDim_ + kh * dk;
            const float* v = mixed + 2 * keyDim_ + h * dv;
            if (n == 1)
                deltaRuleStep(S, q, k, v, beta[0], g[0], dk, dv, o.data() + h * dv);
            else
                deltaRuleChunks(S, q, k, convDim_, v, convDim_, beta, g, n, dk, dv, o.data() + h * dv,
                                valueDim_);
            // The gated norm of each token's head output.
            for (int64_t t = 0; t < n; ++t) {
                float* ot = o.data() + t * valueDim_ + h * dv;
                const float* zt = z.data() + t * valueDim_ + h * dv;
                float ss = 0;
                for (int64_t j = 0; j < dv; ++j)
                    ss += ot[j] * ot[j];
                // This divides by the root mean square over the head's width, with eps_ guarding
                // an all-zero output. Four values of 2 sum to 16, their mean is 4, and r is about
                // 0.5.
                const float r = 1.0f / std::sqrt(ss / float(dv) + eps_);
                for (int64_t j = 0; j < dv; ++j)
                    ot[j] = ot[j] * r * norm_[size_t(j)] * silu(zt[j]);
            }
        }
    };
    pool->parallelFor(nv, heads, 1);
    // out is written only here, long after project() made the last read of x, which is what lets a
    // piece overwrite its own input.
    out_.apply(o.data(), n, out, pool);
}

// The state is the recurrent cache's entry for this layer, which needs room for stateFloats()
// values.
void GatedDeltaNet::forward(const float* x, float* out, const MixerStep& step, const ProductFinish*) const {
    forward(x, step.n, step.cache->recurrent()->layer(step.layer), out, step.pool);
}

} // namespace orvik
