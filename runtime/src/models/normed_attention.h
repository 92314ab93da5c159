#pragma once

// Gemma 3n's and Gemma 4's attention: per-head RMS norms on the queries and keys (q_norm,
// k_norm), a norm without weights on the values, unbiased projections. The last layers of a
// model may read the keys and values of an earlier layer of their kind instead of keeping their
// own; a full layer may take its keys' projection as its values too.

#include "models/config.h"
#include "models/layer_mixer.h"
#include "models/weights.h"

#include <string>
#include <vector>

namespace orvik {

// The layer whose keys and values layer i reads when the last `shared` of `layers` share them:
// the last earlier one of its kind, else i itself.
int64_t keyValueSource(const std::vector<LayerSpec>& layers, int64_t shared, int64_t i);

class NormedAttention final : public LayerMixer {
public:
    // Binds the layer's tensors under `prefix` ("...layers.N."): `heads` of `headDim`, and
    // `kvHeads` of their own unless the layer reads `source`'s.
    NormedAttention(WeightBinder& bind, const std::string& prefix, const ModelConfig& config,
                    const LayerSpec& spec, int64_t layer, int64_t source, int64_t kvHeads,
                    bool valuesAreKeys);

    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;
    KeyValueShape keysValues() const override { return {own_, kvHeads_, headDim_}; }
    size_t weightBytes() const override;

    int64_t source() const { return source_; }
    int64_t kvHeads() const { return kvHeads_; }
    int64_t headDim() const { return headDim_; }
    int64_t queryWidth() const { return heads_ * headDim_; }

private:
    int64_t heads_, kvHeads_, headDim_, source_;
    bool own_, valuesAreKeys_, sliding_;
    float scale_, eps_;
    int64_t window_;
    Linear q_, k_, v_, o_;
    std::vector<float> qNorm_, kNorm_, ones_;
};

} // namespace orvik
