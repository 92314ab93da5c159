#pragma once

// LFM2's gated short convolution: x -> in_proj -> (b, c, h); the product b * h goes through a
// causal depthwise convolution over the last `kernel` positions, is gated by c and projected
// back. The state is the last kernel - 1 products, [kernel - 1][hidden].

#include "models/config.h"
#include "models/layer_mixer.h"
#include "models/weights.h"

#include <string>
#include <vector>

namespace orvik {

class ThreadPool;

class ShortConv final : public LayerMixer {
public:
    // Binds "<prefix>in_proj", "<prefix>out_proj" and "<prefix>conv.weight" (and its bias).
    ShortConv(WeightBinder& bind, const std::string& prefix, int64_t hidden, const ShortConvConfig& config);

    size_t stateFloats() const override { return size_t((kernel_ - 1) * hidden_); }
    size_t weightBytes() const override { return in_.weightBytes() + out_.weightBytes(); }

    // out[n][hidden] for the normed input x[n][hidden] at the positions after `state`'s, which
    // moves on by n. out may be x.
    void forward(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    // Prompts longer than this go through in pieces of it, which bounds the scratch.
    static constexpr int64_t kPiece = 128;

    // The same over the step's positions, on the layer's state in the cache.
    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;

private:
    void forwardPiece(const float* x, int64_t n, float* state, float* out, ThreadPool* pool) const;

    int64_t hidden_, kernel_;
    Linear in_, out_;
    std::vector<float> weight_; // [kernel][hidden], tap kernel - 1 on the current position
    std::vector<float> bias_;
};

} // namespace orvik
