#pragma once

// The gated delta-net linear attention of the Qwen3-Next and Qwen3.5 hybrids. Per token: q, k, v
// from a causal depthwise convolution (with SiLU) over the input projection; q and k
// L2-normalized; each value head h keeps a memory S_h [keyDim][valueDim] that decays by
// exp(g), g = -exp(A_log) * softplus(a + dt_bias), and learns v at rate beta = sigmoid(b):
//     S = exp(g) S;  S += k (beta (v - S^T k))^T;  o = S^T q / sqrt(keyDim)
// Value heads share key heads in groups (head h reads key head h / (valueHeads / keyHeads)).
// The output is RMS-normed, gated by silu(z) and projected back.
//
// The state of a layer is the convolution's tail, [convKernel - 1][convDim], followed by the
// memories, [valueHeads][keyDim][valueDim].

#include "models/config.h"
#include "models/layer_mixer.h"
#include "models/weights.h"

#include <string>
#include <vector>

namespace orvik {

class ThreadPool;

class GatedDeltaNet final : public LayerMixer {
public:
    // Binds the tensors under `prefix` ("...layers.N.linear_attn.").
    GatedDeltaNet(WeightBinder& bind, const std::string& prefix, int64_t hidden, double eps,
                  const DeltaNetConfig& config);

    size_t stateFloats() const override;
    size_t weightBytes() const override;

    // out[n][hidden] for the normed input x[n][hidden], moving `state` on by n positions. Prompts
    // go through the recurrence in chunks; one token updates the state in place. out may be x.
    void forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    // Prompts longer than this go through in pieces of it (whole chunks of the recurrence), which
    // bounds the scratch.
    static constexpr int64_t kPiece = 128;

    // The same over the step's positions, on the layer's state in the cache.
    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;

private:
    void forwardPiece(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;
    void project(const float* x, int64_t n, float* qkv, float* z, float* b, float* a, ThreadPool* pool) const;

    DeltaNetConfig c_;
    int64_t hidden_, keyDim_, valueDim_, convDim_;
    float eps_;
    Linear qkvz_, ba_;       // fused form
    Linear qkv_, z_, b_, a_; // separate form
    Linear out_;
    std::vector<float> conv_;                      // [convKernel][convDim]
    std::vector<float> decayRate_, dtBias_, norm_; // -exp(A_log), dt_bias, the gated norm's weight
};

} // namespace orvik
