#include "models/short_conv.h"

#include "core/thread_pool.h"
#include "models/kv_cache.h"
#include "models/recurrent_kernels.h"

#include <algorithm>
#include <cstring>

namespace orvik {

ShortConv::ShortConv(WeightBinder& bind, const std::string& prefix, int64_t hidden,
                     const ShortConvConfig& config)
    : hidden_(hidden), kernel_(config.kernel) {
    in_ = bind.linear(prefix + "in_proj", 3 * hidden, hidden, config.bias);
    out_ = bind.linear(prefix + "out_proj", hidden, hidden, config.bias);
    // Stored as [hidden][kernel][1] by MLX and [hidden][1][kernel] by the original: the same order.
    // Kept tap-major, so the convolution runs along the channels.
    const std::vector<float> weight =
        bind.floats(prefix + "conv.weight", {{hidden, kernel_, 1}, {hidden, 1, kernel_}, {hidden, kernel_}});
    weight_.resize(weight.size());
    for (int64_t i = 0; i < hidden; ++i)
        for (int64_t k = 0; k < kernel_; ++k)
            weight_[size_t(k * hidden + i)] = weight[size_t(i * kernel_ + k)];
    if (config.bias)
        bias_ = bind.vector(prefix + "conv.bias", hidden);
}

void ShortConv::forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    // A piece reads its own rows of x before it writes the same rows of out.
    for (int64_t t0 = 0; t0 < n; t0 += kPiece)
        forwardPiece(x + t0 * hidden_, std::min(kPiece, n - t0), state, out + t0 * hidden_, pool);
}

void ShortConv::forwardPiece(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    const int64_t H = hidden_, K = kernel_, tail = K - 1, W = 3 * H;
    // One buffer of rows [b c h], the first `tail` holding the state's products in their h part:
    // the products b * h go over h, the convolution's outputs over the products they no longer
    // need, the gated outputs over c, and those are gathered at the front for the projection.
    std::vector<float> rows(size_t((tail + n) * W));
    in_.apply(x, n, rows.data() + tail * W, pool);
    auto eachToken = [&](const auto& fn) {
        auto run = [&](int64_t t0, int64_t t1) {
            for (int64_t t = t0; t < t1; ++t)
                fn(t);
        };
        if (n > 1)
            pool->parallelFor(n, run, 8);
        else
            run(0, n);
    };
    eachToken([&](int64_t t) {
        float* r = rows.data() + (tail + t) * W;
        for (int64_t i = 0; i < H; ++i)
            r[2 * H + i] *= r[i];
    });
    causalConvStep(rows.data() + 2 * H, W, n, state, weight_.data(), H, K,
                   bias_.empty() ? nullptr : bias_.data(), false, pool);
    // Output t sits in row t, its gate c in row tail + t.
    eachToken([&](int64_t t) {
        float* c = rows.data() + (tail + t) * W + H;
        const float* y = rows.data() + t * W + 2 * H;
        for (int64_t i = 0; i < H; ++i)
            c[i] *= y[i];
    });
    for (int64_t t = 0; t < n; ++t)
        std::memmove(rows.data() + t * H, rows.data() + (tail + t) * W + H, size_t(H) * sizeof(float));
    out_.apply(rows.data(), n, out, pool);
}

void ShortConv::forward(const float* x, float* out, const MixerStep& step, const ProductFinish*) const {
    forward(x, step.n, step.cache->recurrent()->layer(step.layer), out, step.pool);
}

} // namespace orvik
