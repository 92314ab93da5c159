/*
 * Prepares a slice of channels for each token and layer, mixing a projection of the embeddings
 * with a table lookup, and later turns one layer's slice into that layer's output. compute has to
 * fill inputs before layerOutput reads it, and both index it by token, then layer, then channel.
 * bindLayer makes the Layer that layerOutput is given.
 */
#include "models/per_layer_inputs.h"

#include "kernels/elementwise.h"
#include "models/rows.h"

#include <cmath>

namespace orvik {

PerLayerInputs::PerLayerInputs(WeightBinder& bind, const std::string& prefix, int64_t hidden, int64_t layers,
                               int64_t width, int64_t vocab, double eps)
    : hidden_(hidden), layers_(layers), width_(width), vocab_(vocab), eps_(float(eps)) {
    // One row holds a token's channels for all layers, so compute reads the table once per token
    // and not once per layer.
    embedding_ = bind.linear(prefix + "embed_tokens_per_layer", vocab, layers * width, false);
    projection_ = bind.linear(prefix + "per_layer_model_projection", layers * width, hidden, false);
    projectionNorm_ = bind.vector(prefix + "per_layer_projection_norm.weight", width);
}

PerLayerInputs::Layer PerLayerInputs::bindLayer(WeightBinder& bind, const std::string& p) const {
    Layer layer;
    layer.gate = bind.linear(p + "per_layer_input_gate", width_, hidden_, false);
    layer.projection = bind.linear(p + "per_layer_projection", hidden_, width_, false);
    layer.norm = bind.vector(p + "post_per_layer_input_norm.weight", hidden_);
    return layer;
}

void PerLayerInputs::compute(const float* x, const int32_t* tokens, int64_t n, int32_t fallback,
                             float* inputs, ThreadPool* pool) const {
    const int64_t H = hidden_, L = layers_, P = width_;
    projection_.apply(x, n, inputs, pool);
    // A width of 256 gives ownScale 16. half shrinks the sum of two parts of like size and
    // unrelated values back to about the size of one.
    const float projectionScale = float(1.0 / std::sqrt(double(H))), ownScale = float(std::sqrt(double(P))),
                half = float(1.0 / std::sqrt(2.0));
    eachRow(pool, n, L * P, [&](int64_t t) {
        std::vector<float> own(size_t(L * P));
        // fallback is read without a check, so it must lie below vocab_. own belongs to this row
        // alone, since rows may run on several threads.
        embedding_.row(tokens[t] < vocab_ ? tokens[t] : fallback, own.data());
        for (int64_t l = 0; l < L; ++l) {
            float* part = inputs + (t * L + l) * P;
            for (int64_t i = 0; i < P; ++i)
                part[i] *= projectionScale;
            rmsNorm(part, projectionNorm_.data(), part, P, eps_);
            for (int64_t i = 0; i < P; ++i)
                part[i] = (part[i] + own[size_t(l * P + i)] * ownScale) * half;
        }
    });
}

void PerLayerInputs::layerOutput(const Layer& layer, int64_t l, const float* inputs, const float* x,
                                 int64_t n, float* small, float* out, ThreadPool* pool) const {
    const int64_t H = hidden_, L = layers_, P = width_;
    layer.gate.apply(x, n, small, pool);
    // The gate's rows are packed by token, the slices by token and layer: with 30 layers, token 2
    // and l = 5, the slice starts at (2 * 30 + 5) * P = 65 * P.
    eachRow(pool, n, P, [&](int64_t t) { geluTanhMul(small + t * P, inputs + (t * L + l) * P, P); });
    layer.projection.apply(small, n, out, pool);
    eachRow(pool, n, H, [&](int64_t t) { rmsNorm(out + t * H, layer.norm.data(), out + t * H, H, eps_); });
}

} // namespace orvik
