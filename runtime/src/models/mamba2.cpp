#include "models/mamba2.h"

#include "core/buffer.h"
#include "core/thread_pool.h"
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

Mamba2Mixer::Mamba2Mixer(WeightBinder& bind, const std::string& prefix, int64_t hidden, double eps,
                         const Mamba2Config& config)
    : c_(config), hidden_(hidden), eps_(float(eps)) {
    inner_ = c_.heads * c_.headDim;
    convDim_ = inner_ + 2 * c_.groups * c_.stateSize;
    width_ = inner_ + convDim_ + c_.heads;
    in_ = bind.linear(prefix + "in_proj", width_, hidden, c_.bias);
    out_ = bind.linear(prefix + "out_proj", hidden, inner_, c_.bias);
    // Stored [convDim][1][kernel] by transformers and [convDim][kernel][1] by MLX: the same order.
    // Kept tap-major, so the convolution runs along the channels.
    const int64_t K = c_.convKernel;
    const std::vector<float> conv =
        bind.floats(prefix + "conv1d.weight", {{convDim_, K, 1}, {convDim_, 1, K}, {convDim_, K}});
    conv_.resize(conv.size());
    for (int64_t ch = 0; ch < convDim_; ++ch)
        for (int64_t k = 0; k < K; ++k)
            conv_[size_t(k * convDim_ + ch)] = conv[size_t(ch * K + k)];
    if (c_.convBias)
        convBias_ = bind.vector(prefix + "conv1d.bias", convDim_);
    decayRate_ = bind.vector(prefix + "A_log", c_.heads);
    for (float& r : decayRate_)
        r = -std::exp(r);
    dtBias_ = bind.vector(prefix + "dt_bias", c_.heads);
    skip_ = bind.vector(prefix + "D", c_.heads);
    if (c_.gatedNorm)
        norm_ = bind.vector(prefix + "norm.weight", inner_);
}

size_t Mamba2Mixer::stateFloats() const {
    return size_t((c_.convKernel - 1) * convDim_ + c_.heads * c_.headDim * c_.stateSize);
}

void Mamba2Mixer::forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    // A piece reads its own rows of x before it writes the same rows of out.
    for (int64_t t0 = 0; t0 < n; t0 += kPiece)
        forwardPiece(x + t0 * hidden_, std::min(kPiece, n - t0), state, out + t0 * hidden_, pool);
}

void Mamba2Mixer::forwardPiece(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    const int64_t K = c_.convKernel, tail = K - 1, H = c_.heads, P = c_.headDim, N = c_.stateSize;
    // One uninitialised block for the step's buffers, every part of which is written before it is
    // read: a single token would otherwise clear some 150 KB per layer.
    const int64_t projectedFloats = n * width_, rowFloats = (tail + n) * convDim_, dtFloats = H * n;
    const auto scratch =
        Buffer::allocate(size_t(projectedFloats + rowFloats + dtFloats + n * inner_) * sizeof(float));
    float* const projected = scratch->as<float>();
    float* const rows = projected + projectedFloats;
    float* const dt = rows + rowFloats;
    float* const y = dt + dtFloats;
    in_.apply(x, n, projected, pool);
    if (!scales_.empty())
        for (int64_t t = 0; t < n; ++t)
            for (int64_t i = 0; i < width_; ++i)
                projected[t * width_ + i] *= scales_[size_t(i)];

    // The convolution over the state's tail and this call's [x B C] rows, each output over its own
    // row. A single token convolves B and C here and each head's x with the head, so the step
    // costs no hand-over of its own.
    for (int64_t t = 0; t < n; ++t)
        std::memcpy(rows + (tail + t) * convDim_, projected + t * width_ + inner_,
                    size_t(convDim_) * sizeof(float));
    const float* bias = convBias_.empty() ? nullptr : convBias_.data();
    const bool single = n == 1;
    if (single)
        causalConvStep(rows, convDim_, n, state, conv_.data(), convDim_, K, bias, true, inner_, convDim_);
    else
        causalConvStep(rows, convDim_, n, state, conv_.data(), convDim_, K, bias, true, pool);
    float* states = state + tail * convDim_;

    // Heads by themselves: the time steps, the scan, then the gate of the head's channels.
    const int64_t perGroup = H / c_.groups, bcOffset = inner_, normWidth = inner_ / c_.normGroups;
    const float dtMin = float(c_.dtMin), dtMax = c_.dtMax > 0 ? float(c_.dtMax) : INFINITY;
    auto gate = [&](int64_t t0, int64_t t1, int64_t h) {
        for (int64_t t = t0; t < t1; ++t) {
            float* yt = y + t * inner_ + h * P;
            const float* zt = projected + t * width_ + h * P;
            for (int64_t p = 0; p < P; ++p)
                yt[p] *= silu(zt[p]);
        }
    };
    auto heads = [&](int64_t h0, int64_t h1) {
        if (single)
            causalConvStep(rows, convDim_, n, state, conv_.data(), convDim_, K, bias, true, h0 * P, h1 * P);
        for (int64_t h = h0; h < h1; ++h) {
            float* steps = dt + h * n;
            for (int64_t t = 0; t < n; ++t)
                steps[t] = std::clamp(
                    softplus(projected[size_t(t * width_ + inner_ + convDim_ + h)] + dtBias_[size_t(h)]),
                    dtMin, dtMax);
            const int64_t g = h / perGroup;
            const float* B = rows + bcOffset + g * N;
            const float* C = B + c_.groups * N;
            selectiveScan(states + h * P * N, rows + h * P, convDim_, B, C, convDim_, steps,
                          decayRate_[size_t(h)], skip_[size_t(h)], n, P, N, y + h * P, inner_);
            if (!c_.gatedNorm || !c_.normBeforeGate)
                gate(0, n, h);
        }
    };
    pool->parallelFor(H, heads, 1);
    // The norm of each group of channels, and the gate after it when it comes second.
    auto normRows = [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            for (int64_t g = 0; g < c_.normGroups; ++g) {
                float* v = y + t * inner_ + g * normWidth;
                const float* w = norm_.data() + g * normWidth;
                float ss = 0;
                for (int64_t i = 0; i < normWidth; ++i)
                    ss += v[i] * v[i];
                const float r = 1.0f / std::sqrt(ss / float(normWidth) + eps_);
                for (int64_t i = 0; i < normWidth; ++i)
                    v[i] = v[i] * r * w[i];
            }
            if (c_.normBeforeGate)
                for (int64_t h = 0; h < H; ++h)
                    gate(t, t + 1, h);
        }
    };
    if (c_.gatedNorm && n > 1)
        pool->parallelFor(n, normRows, 4);
    else if (c_.gatedNorm)
        normRows(0, n);
    out_.apply(y, n, out, pool);
}

void Mamba2Mixer::forward(const float* x, float* out, const MixerStep& step, const ProductFinish*) const {
    forward(x, step.n, step.cache->recurrent()->layer(step.layer), out, step.pool);
}

} // namespace orvik
