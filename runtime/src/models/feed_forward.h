#pragma once

// A dense feed-forward block: down(act(gate x) * up x), or down(act(up x)) without a gate, with
// the config's activation (xIELU with the layer's own scalars), an optional RMS norm on the gated
// product, biases and the multipliers on the gate and the output that the weights do not hold.

#include "models/config.h"
#include "models/weights.h"

#include <array>
#include <string>

namespace orvik {

class ThreadPool;

class DenseFeedForward {
public:
    struct Scales {
        float gate = 1, down = 1;
    };

    // Binds the block's matrices of the layer under `prefix` ("...layers.N."), `intermediate`
    // wide. A block without a gate multiplies by `ones`, at least `intermediate` of them, where
    // the gated one multiplies by up's output.
    DenseFeedForward(WeightBinder& bind, const std::string& prefix, const ModelConfig& config,
                     int64_t intermediate, Scales scales, const float* ones);

    // x[n][hidden] becomes the block's output for it, in steps of at most longestStep(n) tokens,
    // with g and u room for a step's intermediate rows each (u only with a gate).
    void apply(float* x, int64_t n, float* g, float* u, ThreadPool* pool) const;
    // The most tokens a step of `n` takes.
    static int64_t longestStep(int64_t n, bool gated);

    bool gated() const { return gated_; }
    int64_t intermediate() const { return intermediate_; }
    size_t weightBytes() const { return gate_.weightBytes() + up_.weightBytes() + down_.weightBytes(); }

private:
    // g[n] = act(g) * u; with `gated` false, u is ones and xIELU leaves it out.
    void activate(float* g, const float* u, int64_t n, bool gated) const;

    Activation activation_;
    bool gated_;
    int64_t intermediate_;
    float eps_;
    Scales scales_;
    const float* ones_;
    Linear gate_, up_, down_;
    std::vector<float> productNorm_; // with the config's subNorms
    std::array<float, 4> xielu_{};   // alpha_p, alpha_n, beta and eps as applied
};

} // namespace orvik
