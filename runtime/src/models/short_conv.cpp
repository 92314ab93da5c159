#include "models/short_conv.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <cstring>

namespace orvik {

ShortConv::ShortConv(WeightBinder& bind, const std::string& prefix, int64_t hidden,
                     const ShortConvConfig& config)
    : hidden_(hidden), kernel_(config.kernel) {
    in_ = bind.linear(prefix + "in_proj", 3 * hidden, hidden, config.bias);
    out_ = bind.linear(prefix + "out_proj", hidden, hidden, config.bias);
    // Stored as [hidden][kernel][1] by MLX and [hidden][1][kernel] by the original: the same order.
    weight_ =
        bind.floats(prefix + "conv.weight", {{hidden, kernel_, 1}, {hidden, 1, kernel_}, {hidden, kernel_}});
    if (config.bias)
        bias_ = bind.vector(prefix + "conv.bias", hidden);
}

void ShortConv::forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const {
    const int64_t H = hidden_, K = kernel_, tail = K - 1;
    std::vector<float> bcx(size_t(n * 3 * H));
    in_.apply(x, n, bcx.data(), pool);
    // The gated inputs of the window: the state's rows, then this call's.
    std::vector<float> rows(size_t((tail + n) * H));
    std::memcpy(rows.data(), state, size_t(tail * H) * sizeof(float));
    for (int64_t t = 0; t < n; ++t) {
        const float* b = bcx.data() + t * 3 * H;
        const float* h = b + 2 * H;
        float* r = rows.data() + (tail + t) * H;
        for (int64_t i = 0; i < H; ++i)
            r[i] = b[i] * h[i];
    }
    std::vector<float> y(size_t(n * H));
    for (int64_t t = 0; t < n; ++t) {
        const float* c = bcx.data() + t * 3 * H + H;
        float* yt = y.data() + t * H;
        for (int64_t i = 0; i < H; ++i) {
            float sum = bias_.empty() ? 0.0f : bias_[size_t(i)];
            const float* w = weight_.data() + i * K;
            for (int64_t k = 0; k < K; ++k)
                sum += w[k] * rows[size_t((t + k) * H + i)];
            yt[i] = c[i] * sum;
        }
    }
    std::memcpy(state, rows.data() + n * H, size_t(tail * H) * sizeof(float));
    out_.apply(y.data(), n, out, pool);
}

} // namespace orvik
