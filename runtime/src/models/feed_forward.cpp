#include "models/feed_forward.h"

#include "kernels/elementwise.h"
#include "models/norm.h"
#include "models/rows.h"

#include <cmath>

namespace orvik {

namespace {

// A step runs over at most this many tokens (one without a gate, with half the buffers, twice as
// many): its buffers, four times the width of the others, would otherwise be the largest part of a
// long prompt's memory. The products take tokens in blocks of four, each on its own, so steps that
// start on a block leave the results as they were.
constexpr int64_t kStep = 128;

// The steps of n tokens: of about equal size, none short enough for the single-token kernels, each
// starting on a multiple of four tokens as the products' token blocks do, so a step may be a few
// tokens longer than its bound.
struct Steps {
    int64_t n, count;
    Steps(int64_t tokens, bool gated) : n(tokens) {
        const int64_t bound = gated ? kStep : 2 * kStep;
        count = (n + bound - 1) / bound;
    }
    int64_t start(int64_t step) const { return step == count ? n : n * step / count / 4 * 4; }
};

} // namespace

DenseFeedForward::DenseFeedForward(WeightBinder& bind, const std::string& p, const ModelConfig& c,
                                   int64_t intermediate, Scales scales, const float* ones)
    : activation_(c.activation), gated_(c.gatedMlp), intermediate_(intermediate), eps_(float(c.rmsNormEps)),
      scales_(scales), ones_(ones) {
    const ModuleNames& names = c.names;
    const int64_t H = c.hiddenSize, I = intermediate;
    if (c.activation == Activation::xielu) {
        // Stored before the softplus that keeps them positive; beta is added to alpha_n.
        auto scalar = [&](const char* name) {
            return bind.floats(p + names.activation + "." + name, {{1}, {}}).front();
        };
        auto softplus = [](double v) {
            return v > 20 ? v : std::log1p(std::exp(v));
        };
        const float beta = scalar("beta");
        xielu_ = {float(softplus(scalar("alpha_p"))), float(beta + softplus(scalar("alpha_n"))), beta,
                  scalar("eps")};
    }
    if (!gated_) {
        up_ = bind.linear(p + names.up, I, H, c.mlpBias);
        down_ = bind.linear(p + names.down, H, I, c.mlpBias);
    } else if (!names.gateUp.empty()) {
        const Linear fused = bind.linear(p + names.gateUp, 2 * I, H, c.mlpBias);
        gate_ = fused.rowRange(0, I);
        up_ = fused.rowRange(I, 2 * I);
        down_ = bind.linear(p + names.down, H, I, c.mlpBias);
    } else {
        if (c.subNorms)
            productNorm_ = normWeight(bind, c, p + names.feedForwardSubNorm + ".weight", I);
        gate_ = bind.linear(p + names.gate, I, H, c.mlpBias);
        up_ = bind.linear(p + names.up, I, H, c.mlpBias);
        down_ = bind.linear(p + names.down, H, I, c.mlpBias);
    }
}

int64_t DenseFeedForward::longestStep(int64_t n, bool gated) {
    const Steps steps(n, gated);
    int64_t longest = 0;
    for (int64_t step = 0; step < steps.count; ++step)
        longest = std::max(longest, steps.start(step + 1) - steps.start(step));
    return longest;
}

void DenseFeedForward::activate(float* g, const float* u, int64_t n, bool gated) const {
    switch (activation_) {
    case Activation::silu:
        siluMul(g, u, n);
        break;
    case Activation::geluTanh:
        geluTanhMul(g, u, n);
        break;
    case Activation::reluSquared:
        reluSquaredMul(g, u, n);
        break;
    case Activation::xielu:
        orvik::xielu(g, n, xielu_[0], xielu_[1], xielu_[2], xielu_[3]);
        if (gated)
            for (int64_t i = 0; i < n; ++i)
                g[i] *= u[i];
        break;
    }
}

void DenseFeedForward::apply(float* x, int64_t n, float* g, float* u, ThreadPool* pool) const {
    const int64_t I = intermediate_, H = down_.rows();
    const Steps steps(n, gated_);
    for (int64_t step = 0; step < steps.count; ++step) {
        const int64_t t0 = steps.start(step), m = steps.start(step + 1) - t0;
        float* ht = x + t0 * H;
        if (!gated_) {
            // The activation goes on each block of the product as its task finishes it, still in
            // that thread's cache; elementwise, so the values are the same.
            const ProductFinish activated = [&](int64_t from, int64_t to, int64_t r0, int64_t r1) {
                for (int64_t t = from; t < to; ++t)
                    activate(g + t * I + r0, ones_ + r0, r1 - r0, false);
            };
            up_.apply(ht, m, g, pool, &activated);
            down_.apply(g, m, ht, pool);
            continue;
        }
        // A single token's activation goes with its products, row range by row range; the
        // activations are elementwise, so the values are the same. A gate multiplier goes before
        // the activation, so it takes the separate path.
        const bool activated =
            m == 1 && scales_.gate == 1.0f &&
            applyGatedPair(
                gate_, up_, ht, g, u,
                [&](int64_t r0, int64_t r1) { activate(g + r0, u + r0, r1 - r0, true); }, pool);
        if (m == 1 && !activated) {
            applyShared({{&gate_, g}, {&up_, u}}, ht, pool);
        } else if (m > 1) {
            gate_.apply(ht, m, g, pool);
            up_.apply(ht, m, u, pool);
        }
        eachRow(pool, m, I, [&](int64_t t) {
            if (!activated) {
                if (scales_.gate != 1.0f)
                    for (int64_t i = t * I; i < (t + 1) * I; ++i)
                        g[i] *= scales_.gate;
                activate(g + t * I, u + t * I, I, true);
            }
            if (!productNorm_.empty())
                rmsNorm(g + t * I, productNorm_.data(), g + t * I, I, eps_);
        });
        down_.apply(g, m, ht, pool);
        if (scales_.down != 1.0f)
            for (int64_t i = 0; i < m * H; ++i)
                ht[i] *= scales_.down;
    }
}

} // namespace orvik
