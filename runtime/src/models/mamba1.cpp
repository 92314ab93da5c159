/*
 * Runs a selective state-space layer that carries a short convolution tail and per-channel states
 * from call to call. Each piece is projected into a signal half and a gate half; the signal is
 * convolved, yields its own step sizes and input and output vectors, and is scanned through the
 * states before the gate multiplies it. The state buffer is updated in place, so pieces and calls
 * must follow the order of positions.
 */
#include "models/mamba1.h"

#include "core/thread_pool.h"
#include "kernels/elementwise.h"
#include "models/kv_cache.h"
#include "models/recurrent_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvik {

namespace {

using recurrent::silu;
using recurrent::softplus;

} // namespace

Mamba1Mixer::Mamba1Mixer(WeightBinder& bind, const std::string& prefix, int64_t hidden, double eps,
                         const Mamba1Config& config)
    : c_(config), hidden_(hidden), eps_(float(eps)) {
    const int64_t I = c_.inner, N = c_.stateSize, R = c_.dtRank, K = c_.convKernel;
    in_ = bind.linear(prefix + "in_proj", 2 * I, hidden, c_.bias);
    x_ = bind.linear(prefix + "x_proj", R + 2 * N, I, false);
    dt_ = bind.linear(prefix + "dt_proj", I, R, true);
    out_ = bind.linear(prefix + "out_proj", hidden, I, c_.bias);
    // Stored [inner][1][kernel] by transformers and [inner][kernel][1] by MLX; kept tap-major.
    const std::vector<float> conv = bind.floats(prefix + "conv1d.weight", {{I, K, 1}, {I, 1, K}, {I, K}});
    conv_.resize(conv.size());
    for (int64_t ch = 0; ch < I; ++ch)
        for (int64_t k = 0; k < K; ++k)
            conv_[size_t(k * I + ch)] = conv[size_t(ch * K + k)];
    if (c_.convBias)
        convBias_ = bind.vector(prefix + "conv1d.bias", I);
    decayRates_ = bind.floats(prefix + "A_log", {{I, N}});
    // The weights are logarithms of the decay rates, so a stored 0 becomes -1. Negative rates make
    // the states fade instead of grow.
    for (float& r : decayRates_)
        r = -std::exp(r);
    skip_ = bind.vector(prefix + "D", I);
    dtNorm_ = bind.vector(prefix + "dt_layernorm.weight", R);
    bNorm_ = bind.vector(prefix + "b_layernorm.weight", N);
    cNorm_ = bind.vector(prefix + "c_layernorm.weight", N);
}

void Mamba1Mixer::forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    for (int64_t t0 = 0; t0 < n; t0 += kPiece)
        forwardPiece(x + t0 * hidden_, std::min(kPiece, n - t0), state, out + t0 * hidden_, pool);
}

void Mamba1Mixer::forwardPiece(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    const int64_t I = c_.inner, N = c_.stateSize, R = c_.dtRank, K = c_.convKernel, tail = K - 1;
    const int64_t W = R + 2 * N;
    // rows has room for tail extra rows in front of the new ones. After the convolution its n
    // results are read from the front of the same buffer.
    std::vector<float> projected(size_t(n * 2 * I)), rows(size_t((tail + n) * I)), mixed(size_t(n * W)),
        dt(size_t(n * I)), y(size_t(n * I));
    in_.apply(x, n, projected.data(), pool);

    // The convolution over the state's tail and this call's x rows; the last rows are the next tail.
    for (int64_t t = 0; t < n; ++t)
        std::memcpy(rows.data() + (tail + t) * I, projected.data() + t * 2 * I, size_t(I) * sizeof(float));
    causalConvStep(rows.data(), I, n, state, conv_.data(), I, K,
                   convBias_.empty() ? nullptr : convBias_.data(), true, pool);
    float* states = state + tail * I;
    // Rounded up so that a partial block still counts: 600 channels make 3 blocks, the last with
    // 88.
    const int64_t channelBlock = 256, blocks = (I + channelBlock - 1) / channelBlock;

    // dt, B and C from the convolved x, each normed; then dt per channel.
    x_.apply(rows.data(), n, mixed.data(), pool);
    for (int64_t t = 0; t < n; ++t) {
        float* m = mixed.data() + t * W;
        rmsNorm(m, dtNorm_.data(), m, R, eps_);
        rmsNorm(m + R, bNorm_.data(), m + R, N, eps_);
        rmsNorm(m + R + N, cNorm_.data(), m + R + N, N, eps_);
    }
    // The step-size part is copied out because dt_ takes rows packed at width R, while those in
    // mixed are W apart.
    std::vector<float> ranks(size_t(n * R));
    for (int64_t t = 0; t < n; ++t)
        std::memcpy(ranks.data() + t * R, mixed.data() + t * W, size_t(R) * sizeof(float));
    dt_.apply(ranks.data(), n, dt.data(), pool);

    // Tokens depend on the ones before them but channels do not depend on each other, so the work
    // is split by channel, and each task writes only its own columns.
    auto scan = [&](int64_t b0, int64_t b1) {
        const int64_t c0 = b0 * channelBlock, c1 = std::min(I, b1 * channelBlock);
        for (int64_t t = 0; t < n; ++t)
            for (int64_t ch = c0; ch < c1; ++ch)
                dt[size_t(t * I + ch)] = softplus(dt[size_t(t * I + ch)]);
        selectiveScanChannels(states, rows.data(), I, mixed.data() + R, mixed.data() + R + N, W, dt.data(), I,
                              decayRates_.data(), skip_.data(), n, c0, c1, N, y.data(), I);
        for (int64_t t = 0; t < n; ++t)
            for (int64_t ch = c0; ch < c1; ++ch)
                y[size_t(t * I + ch)] *= silu(projected[size_t(t * 2 * I + I + ch)]);
    };
    // A single token that fits one block runs on the calling thread, without handing work to the
    // pool.
    if (n > 1 || blocks > 1)
        pool->parallelFor(blocks, scan, 1);
    else
        scan(0, blocks);
    out_.apply(y.data(), n, out, pool);
}

void Mamba1Mixer::forward(const float* x, float* out, const MixerStep& step, const ProductFinish*) const {
    forward(x, step.n, step.cache->recurrent()->layer(step.layer), out, step.pool);
}

} // namespace orvik
