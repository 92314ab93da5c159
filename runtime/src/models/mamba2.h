#pragma once

// Mamba-2's mixer. in_proj gives, per token, the gate z [heads * headDim], the convolution's input
// [x B C] (x [heads * headDim], B and C [groups][stateSize]) and dt [heads]. [x B C] goes through
// a causal depthwise convolution (with its bias) and SiLU; dt becomes softplus(dt + dt_bias),
// clamped to the config's limits. Each head h keeps a state S_h [headDim][stateSize] and reads
// the B and C of group h / (heads / groups):
//     S_h = exp(dt A_h) S_h + (dt x_h) B^T;  y_h = S_h C + D_h x_h,  A_h = -exp(A_log_h)
// y is gated by silu(z), RMS-normed over groups of heads * headDim / normGroups channels, scaled by
// norm.weight (the norm before the gate with normBeforeGate, none without gatedNorm) and projected
// back by out_proj.
//
// The state of a layer is the convolution's tail, [convKernel - 1][convDim], followed by the
// heads' states, [heads][headDim][stateSize], as MLX's cache keeps them.

#include "models/config.h"
#include "models/layer_mixer.h"
#include "models/weights.h"

#include <string>
#include <vector>

namespace orvik {

class ThreadPool;

class Mamba2Mixer final : public LayerMixer {
public:
    // Binds in_proj, conv1d, dt_bias, A_log, D, norm and out_proj under `prefix` ("...layers.N.mixer.").
    Mamba2Mixer(WeightBinder& bind, const std::string& prefix, int64_t hidden, double eps,
                const Mamba2Config& config);

    // Multiplies in_proj's output channel by channel (Falcon-H1's raw multipliers).
    void scaleProjections(std::vector<float> scales) { scales_ = std::move(scales); }

    size_t stateFloats() const override;
    size_t weightBytes() const override { return in_.weightBytes() + out_.weightBytes(); }

    // out[n][hidden] for the normed input x[n][hidden], moving `state` on by n positions. out may be x.
    void forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    // Prompts longer than this go through in pieces of it, which bounds the scratch.
    static constexpr int64_t kPiece = 128;

    // The same over the step's positions, on the layer's state in the cache.
    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;

private:
    void forwardPiece(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    Mamba2Config c_;
    int64_t hidden_, inner_, convDim_, width_;
    float eps_;
    Linear in_, out_;
    std::vector<float> conv_, convBias_;                  // [convKernel][convDim], [convDim]
    std::vector<float> decayRate_, dtBias_, skip_, norm_; // -exp(A_log), dt_bias, D, the gated norm's weight
    std::vector<float> scales_;                           // [width]; empty: none
};

} // namespace orvik
