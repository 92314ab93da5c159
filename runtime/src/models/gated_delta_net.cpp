#include "models/gated_delta_net.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvik {

namespace {

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}
float softplus(float x) {
    return x > 20.0f ? x : std::log1p(std::exp(x));
}
float silu(float x) {
    return x / (1.0f + std::exp(-x));
}

// y[n] += a * x[n]
void axpy(float a, const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        y[i] += a * x[i];
}

float dot(const float* a, const float* b, int64_t n) {
    float s = 0;
    for (int64_t i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

// The inputs of one value head over the tokens of a call.
struct HeadInputs {
    int64_t n, dk, dv;
    std::vector<float> q, k, v, beta, g; // q and k normalized, q scaled
};

// One token: the recurrence as it is written, on the memory in place.
void step(const HeadInputs& in, float* S, float* o) {
    const int64_t dk = in.dk, dv = in.dv;
    const float decay = std::exp(in.g[0]);
    std::vector<float> delta(size_t(dv), 0.0f);
    for (int64_t i = 0; i < dk; ++i) {
        float* row = S + i * dv;
        for (int64_t j = 0; j < dv; ++j)
            row[j] *= decay;
        axpy(in.k[size_t(i)], row, delta.data(), dv); // S^T k
    }
    for (int64_t j = 0; j < dv; ++j)
        delta[size_t(j)] = in.beta[0] * (in.v[size_t(j)] - delta[size_t(j)]);
    std::fill(o, o + dv, 0.0f);
    for (int64_t i = 0; i < dk; ++i) {
        float* row = S + i * dv;
        axpy(in.k[size_t(i)], delta.data(), row, dv);
        axpy(in.q[size_t(i)], row, o, dv);
    }
}

// Tokens in chunks: within a chunk the deltas solve a triangular system (the recurrence unrolled
// from the chunk's starting memory), then the memory moves on once per chunk.
//   G_t = g_0 + ... + g_t
//   d_t = beta_t (v_t - e^{G_t} S^T k_t - sum_{s<t} e^{G_t - G_s} (k_s . k_t) d_s)
//   o_t = e^{G_t} S^T q_t + sum_{s<=t} e^{G_t - G_s} (k_s . q_t) d_s
//   S  <- e^{G_last} S + sum_s e^{G_last - G_s} k_s d_s^T
void chunked(const HeadInputs& in, float* S, float* o, int64_t outStride) {
    const int64_t dk = in.dk, dv = in.dv, C = GatedDeltaNet::kChunk;
    std::vector<float> G(static_cast<size_t>(C)), d(static_cast<size_t>(C * dv)),
        kk(static_cast<size_t>(C * C));
    for (int64_t c0 = 0; c0 < in.n; c0 += C) {
        const int64_t m = std::min(C, in.n - c0);
        const float* q = in.q.data() + c0 * dk;
        const float* k = in.k.data() + c0 * dk;
        const float* v = in.v.data() + c0 * dv;
        for (int64_t t = 0; t < m; ++t)
            G[size_t(t)] = (t ? G[size_t(t - 1)] : 0.0f) + in.g[size_t(c0 + t)];
        for (int64_t t = 0; t < m; ++t)
            for (int64_t s = 0; s <= t; ++s)
                kk[size_t(t * C + s)] = dot(k + t * dk, k + s * dk, dk);

        // Deltas, and the outputs' part from the chunk's starting memory.
        for (int64_t t = 0; t < m; ++t) {
            float* dt = d.data() + t * dv;
            float* ot = o + (c0 + t) * outStride;
            std::fill(dt, dt + dv, 0.0f);
            std::fill(ot, ot + dv, 0.0f);
            for (int64_t i = 0; i < dk; ++i) {
                axpy(k[t * dk + i], S + i * dv, dt, dv); // S^T k_t
                axpy(q[t * dk + i], S + i * dv, ot, dv); // S^T q_t
            }
            const float e = std::exp(G[size_t(t)]);
            const float beta = in.beta[size_t(c0 + t)];
            for (int64_t j = 0; j < dv; ++j) {
                dt[j] = beta * (v[t * dv + j] - e * dt[j]);
                ot[j] *= e;
            }
            for (int64_t s = 0; s < t; ++s)
                axpy(-beta * std::exp(G[size_t(t)] - G[size_t(s)]) * kk[size_t(t * C + s)], d.data() + s * dv,
                     dt, dv);
        }
        for (int64_t t = 0; t < m; ++t) {
            float* ot = o + (c0 + t) * outStride;
            for (int64_t s = 0; s <= t; ++s)
                axpy(std::exp(G[size_t(t)] - G[size_t(s)]) * dot(k + s * dk, q + t * dk, dk),
                     d.data() + s * dv, ot, dv);
        }
        const float last = G[size_t(m - 1)];
        const float e = std::exp(last);
        for (int64_t i = 0; i < dk; ++i) {
            float* row = S + i * dv;
            for (int64_t j = 0; j < dv; ++j)
                row[j] *= e;
            for (int64_t s = 0; s < m; ++s)
                axpy(std::exp(last - G[size_t(s)]) * k[s * dk + i], d.data() + s * dv, row, dv);
        }
    }
}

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
    keyDim_ = c_.keyHeads * c_.keyHeadDim;
    valueDim_ = c_.valueHeads * c_.valueHeadDim;
    convDim_ = 2 * keyDim_ + valueDim_;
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
    // The projections take their input exactly: q and k are normalized per head and the output
    // per head again, which turns the rounding of 8-bit input into changes far larger than it
    // makes anywhere else in the model.
    for (Linear* l : {&qkvz_, &ba_, &qkv_, &z_, &b_, &a_, &out_})
        l->setActivations(ActivationPrecision::Float);
    conv_ = bind.floats(prefix + "conv1d.weight", {{convDim_, c_.convKernel, 1}});
    decayRate_ = bind.vector(prefix + "A_log", c_.valueHeads);
    for (float& r : decayRate_)
        r = -std::exp(r);
    dtBias_ = bind.vector(prefix + "dt_bias", c_.valueHeads);
    norm_ = bind.vector(prefix + "norm.weight", c_.valueHeadDim);
}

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
            const float* part = m + h * (2 * dk + 2 * gv);
            std::memcpy(row + h * dk, part, size_t(dk) * 4);
            std::memcpy(row + keyDim_ + h * dk, part + dk, size_t(dk) * 4);
            std::memcpy(row + 2 * keyDim_ + h * gv, part + 2 * dk, size_t(gv) * 4);
            std::memcpy(z + t * valueDim_ + h * gv, part + 2 * dk + gv, size_t(gv) * 4);
            const float* ba = gates.data() + t * 2 * nv + h * 2 * group;
            std::memcpy(b + t * nv + h * group, ba, size_t(group) * 4);
            std::memcpy(a + t * nv + h * group, ba + group, size_t(group) * 4);
        }
    }
}

void GatedDeltaNet::forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    const int64_t nv = c_.valueHeads, dk = c_.keyHeadDim, dv = c_.valueHeadDim, K = c_.convKernel,
                  tail = K - 1;
    std::vector<float> rows(size_t((tail + n) * convDim_)), z(size_t(n * valueDim_)), b(size_t(n * nv)),
        a(size_t(n * nv));
    project(x, n, rows.data() + tail * convDim_, z.data(), b.data(), a.data(), pool);

    // The causal convolution over the state's tail and this call's rows, then SiLU.
    std::memcpy(rows.data(), state, size_t(tail * convDim_) * 4);
    std::vector<float> mixed(size_t(n * convDim_));
    for (int64_t t = 0; t < n; ++t)
        for (int64_t ch = 0; ch < convDim_; ++ch) {
            const float* w = conv_.data() + ch * K;
            float sum = 0;
            for (int64_t k = 0; k < K; ++k)
                sum += w[k] * rows[size_t((t + k) * convDim_ + ch)];
            mixed[size_t(t * convDim_ + ch)] = silu(sum);
        }
    std::memcpy(state, rows.data() + n * convDim_, size_t(tail * convDim_) * 4);
    float* memories = state + tail * convDim_;

    std::vector<float> o(size_t(n * valueDim_));
    const int64_t group = nv / c_.keyHeads;
    const float qScale = 1.0f / std::sqrt(float(dk));
    pool->parallelFor(
        nv,
        [&](int64_t h0, int64_t h1) {
            for (int64_t h = h0; h < h1; ++h) {
                const int64_t kh = h / group;
                HeadInputs in{n, dk, dv, {}, {}, {}, {}, {}};
                in.q.resize(size_t(n * dk));
                in.k.resize(size_t(n * dk));
                in.v.resize(size_t(n * dv));
                in.beta.resize(size_t(n));
                in.g.resize(size_t(n));
                for (int64_t t = 0; t < n; ++t) {
                    const float* m = mixed.data() + t * convDim_;
                    l2normalize(m + kh * dk, in.q.data() + t * dk, dk, qScale);
                    l2normalize(m + keyDim_ + kh * dk, in.k.data() + t * dk, dk, 1.0f);
                    std::memcpy(in.v.data() + t * dv, m + 2 * keyDim_ + h * dv, size_t(dv) * 4);
                    in.beta[size_t(t)] = sigmoid(b[size_t(t * nv + h)]);
                    in.g[size_t(t)] =
                        decayRate_[size_t(h)] * softplus(a[size_t(t * nv + h)] + dtBias_[size_t(h)]);
                }
                float* S = memories + h * dk * dv;
                if (n == 1)
                    step(in, S, o.data() + h * dv);
                else
                    chunked(in, S, o.data() + h * dv, valueDim_);
                // The gated norm of each token's head output.
                for (int64_t t = 0; t < n; ++t) {
                    float* ot = o.data() + t * valueDim_ + h * dv;
                    const float* zt = z.data() + t * valueDim_ + h * dv;
                    float ss = 0;
                    for (int64_t j = 0; j < dv; ++j)
                        ss += ot[j] * ot[j];
                    const float r = 1.0f / std::sqrt(ss / float(dv) + eps_);
                    for (int64_t j = 0; j < dv; ++j)
                        ot[j] = ot[j] * r * norm_[size_t(j)] * silu(zt[j]);
                }
            }
        },
        1);
    out_.apply(o.data(), n, out, pool);
}

} // namespace orvik
