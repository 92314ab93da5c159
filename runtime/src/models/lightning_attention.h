#pragma once

// MiniMax's lightning attention: linear attention whose state decays at a fixed rate per head.
// qkv_proj gives, per head, q, k and v of headDim channels each, through SiLU. Head h keeps
// S_h [headDim][headDim] and, with r_h = exp(-slope_h),
//     S_h = r_h S_h + k^T v;  y_h = q S_h
// where slope_h = base^(h + 1) * (1 - layer / (layers - 1 + 1e-5) + 1e-5), base = 2^(-8 / heads).
// y is RMS-normed over all heads (norm.weight, epsilon 1e-6), gated by sigmoid(output_gate x) and
// projected back by out_proj. The state of a layer is the heads' S, [heads][headDim][headDim].

#include "models/layer_mixer.h"
#include "models/weights.h"

#include <string>
#include <vector>

namespace orvik {

class ThreadPool;

class LightningAttention final : public LayerMixer {
public:
    // Binds qkv_proj, output_gate, norm and out_proj under `prefix` ("...layers.N.self_attn.");
    // `layer` of `layers` sets the decay.
    LightningAttention(WeightBinder& bind, const std::string& prefix, int64_t hidden, int64_t heads,
                       int64_t headDim, int64_t layer, int64_t layers);

    size_t stateFloats() const override { return size_t(heads_ * headDim_ * headDim_); }
    size_t weightBytes() const override {
        return qkv_.weightBytes() + gate_.weightBytes() + out_.weightBytes();
    }

    // out[n][hidden] for the normed input x[n][hidden], moving `state` on by n positions. out may be x.
    void forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    // Prompts longer than this go through in pieces of it, which bounds the scratch.
    static constexpr int64_t kPiece = 128;

    // The same over the step's positions, on the layer's state in the cache.
    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;

private:
    void forwardPiece(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    int64_t hidden_, heads_, headDim_;
    Linear qkv_, gate_, out_;
    std::vector<float> norm_, decay_; // the norm's weight; exp(-slope) per head
};

} // namespace orvik
