#pragma once

// Softmax attention over the cache, full or over a sliding window: the projections of queries,
// keys and values (separate, fused, or fused per key-value group), and what the architectures
// do to them before and after the scores: output gates, norms on queries and keys before or
// after the rotation, clamps, a short convolution over keys and values, sinks, a norm on the
// output, multipliers and a position-dependent query scale.

#include "models/config.h"
#include "models/layer_mixer.h"
#include "models/weights.h"

#include <string>
#include <vector>

namespace orvik {

class AttentionMixer final : public LayerMixer {
public:
    // Factors on queries, keys and values that the weights do not hold.
    struct Scales {
        float query = 1, key = 1, value = 1;
    };

    // Binds the layer's attention tensors under `prefix` ("...layers.N."); throws ModelFormatError
    // naming the tensor at fault.
    AttentionMixer(WeightBinder& bind, const std::string& prefix, const ModelConfig& config,
                   const LayerSpec& spec, Scales scales);

    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;
    size_t stateFloats() const override { return convK_.empty() ? 0 : size_t(2 * kvHeads_ * headDim_); }
    KeyValueShape keysValues() const override { return {true, kvHeads_, headDim_}; }
    bool bidirectional() const override { return convK_.empty(); }
    bool takesFinish() const override { return true; }
    size_t weightBytes() const override;

    int64_t queryWidth() const { return heads_ * headDim_; }
    int64_t keyWidth() const { return kvHeads_ * headDim_; }

private:
    enum class Rotation { plain, interleaved, pairedHalves };

    int64_t heads_, kvHeads_, headDim_;
    int64_t valueDim_; // values' width per head, at most headDim_ (the cache pads them to it)
    float scale_, eps_;
    int64_t window_; // 0: every earlier position
    bool useRope_, sliding_;
    Rotation rotation_;
    Scales scales_;
    bool qkNormAcrossHeads_, qkNormAfterRope_;
    float clip_;    // > 0: queries, keys and values are clamped to [-clip, clip]
    float softcap_; // > 0: scores become cap * tanh(scores / cap)
    double queryPositionBeta_, queryPositionPeriod_;
    bool gatedQueries_; // q_proj gives each head's queries followed by its output gate
    Linear q_, k_, v_, o_;
    Linear qkv_;  // the grouped fused projection, split after the product
    Linear gate_; // an output gate of its own projection
    std::vector<float> qNorm_, kNorm_, outputNorm_, sinks_;
    std::vector<float> convK_, convV_; // [kvHeads][2] taps over keys and values
};

} // namespace orvik
