#pragma once

// Gemma 3n's and Gemma 4's per-layer inputs: each token gets a slice of `width` channels for every
// layer, (per_layer_projection_norm(per_layer_model_projection(embeddings) / sqrt(hidden)) +
// embed_tokens_per_layer(token) * sqrt(width)) / sqrt(2), and each layer adds
// post_per_layer_input_norm(per_layer_projection(gelu(per_layer_input_gate(x)) * its slice)).

#include "models/weights.h"

#include <string>
#include <vector>

namespace orvik {

class ThreadPool;

class PerLayerInputs {
public:
    // One layer's gate, projection and norm.
    struct Layer {
        Linear gate, projection;
        std::vector<float> norm;
        size_t weightBytes() const { return gate.weightBytes() + projection.weightBytes(); }
    };

    PerLayerInputs() = default;
    // Binds the embeddings and the projection under `prefix` ("...model."), for `vocab` tokens.
    PerLayerInputs(WeightBinder& bind, const std::string& prefix, int64_t hidden, int64_t layers,
                   int64_t width, int64_t vocab, double eps);
    // Binds layer `prefix`'s ("...layers.N.") own part.
    Layer bindLayer(WeightBinder& bind, const std::string& prefix) const;

    int64_t width() const { return width_; }
    size_t weightBytes() const { return projection_.weightBytes(); }

    // inputs[n][layers][width] of the scaled embeddings x[n][hidden] of `tokens`; a token past
    // the per-layer vocabulary reads row `fallback`.
    void compute(const float* x, const int32_t* tokens, int64_t n, int32_t fallback, float* inputs,
                 ThreadPool* pool) const;
    // out[n][hidden] = layer `l`'s addition for x[n][hidden], with `small` room for [n][width].
    void layerOutput(const Layer& layer, int64_t l, const float* inputs, const float* x, int64_t n,
                     float* small, float* out, ThreadPool* pool) const;

private:
    int64_t hidden_ = 0, layers_ = 0, width_ = 0, vocab_ = 0;
    float eps_ = 0;
    Linear embedding_, projection_;
    std::vector<float> projectionNorm_;
};

} // namespace orvik
