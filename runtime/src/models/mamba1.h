#pragma once

// The Mamba (first version) mixer of Jamba. in_proj gives, per token, x and the gate z
// [inner each]; x goes through a causal depthwise convolution (with its bias) and SiLU; x_proj
// gives dt [dtRank], B and C [stateSize], each RMS-normed (dt_layernorm, b_layernorm,
// c_layernorm); dt = softplus(dt_proj(dt)) per channel. Each channel i keeps a state
// S_i [stateSize] with its own decay rates A_i = -exp(A_log_i):
//     S_i = exp(dt_i A_i) * S_i + (dt_i x_i) B;  y_i = S_i . C + D_i x_i
// y is gated by silu(z) and projected back by out_proj.
//
// The state of a layer is the convolution's tail, [convKernel - 1][inner], followed by the
// channels' states, [inner][stateSize].

#include "models/config.h"
#include "models/layer_mixer.h"
#include "models/weights.h"

#include <string>
#include <vector>

namespace orvik {

class ThreadPool;

class Mamba1Mixer final : public LayerMixer {
public:
    // Binds in_proj, conv1d, x_proj, dt_proj, A_log, D, the three norms and out_proj under `prefix`.
    Mamba1Mixer(WeightBinder& bind, const std::string& prefix, int64_t hidden, double eps,
                const Mamba1Config& config);

    size_t stateFloats() const override { return size_t((c_.convKernel - 1 + c_.stateSize) * c_.inner); }
    size_t weightBytes() const override {
        return in_.weightBytes() + x_.weightBytes() + dt_.weightBytes() + out_.weightBytes();
    }

    // out[n][hidden] for the normed input x[n][hidden], moving `state` on by n positions. out may be x.
    void forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    static constexpr int64_t kPiece = 128;

    // The same over the step's positions, on the layer's state in the cache.
    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;

private:
    void forwardPiece(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    Mamba1Config c_;
    int64_t hidden_;
    float eps_;
    Linear in_, x_, dt_, out_;
    std::vector<float> conv_, convBias_;        // [convKernel][inner], [inner]
    std::vector<float> decayRates_, skip_;      // -exp(A_log) [inner][stateSize], D [inner]
    std::vector<float> dtNorm_, bNorm_, cNorm_; // the three norms' weights
};

} // namespace orvik
