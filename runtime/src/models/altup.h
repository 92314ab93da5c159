#pragma once

// Gemma 3n's text decoder. The residual stream is `inputs` streams; stream 0 starts as the scaled
// embeddings, the others as projections of them rescaled to its RMS; the layers compute on the
// active one (altup_active_idx). Each layer:
//   modalities m = tanh(modality_router(router_norm(active) / hidden));
//   predictions p_j = s_j + sum_i prediction_coefs(m)[j * inputs + i] s_i;
//   a = input_layernorm(p_active); laurel = a + post_laurel_norm(linear_right(linear_left(a)));
//   g = (p_active + post_attention_layernorm(attention(a)) + laurel) / sqrt(2);
//   o = g + post_feedforward_layernorm(mlp(pre_feedforward_layernorm(g)));
//   corrected c_i = p_i + (o - p_active) * (correction_coefs(m') + 1)_i, m' the modalities of o;
//   streams 1 on then add post_per_layer_input_norm(per_layer_projection(
//     gelu(per_layer_input_gate(c_active * correct_output_scale)) * this layer's per-layer input)).
// Per-layer inputs: (per_layer_projection_norm(per_layer_model_projection(embeddings) / sqrt(hidden))
// + embed_tokens_per_layer(token) * sqrt(per-layer width)) / sqrt(2), one slice per layer. The
// MLP is GeGLU whose gate, on sparse layers, first loses its mean plus icdf(sparsity) standard
// deviations (and what falls below). At the end streams 1 on go back through
// altup_unembed_projections, rescaled to stream 0's RMS, and all are averaged before the
// final norm. Attention is NormedAttention; the last kvSharedLayers layers read the keys and
// values of the last earlier layer of their kind.

#include "models/config.h"
#include "models/decoder.h"
#include "models/normed_attention.h"
#include "models/per_layer_inputs.h"
#include "models/weights.h"

#include <memory>
#include <vector>

namespace orvik {

class AltUpDecoder final : public Decoder {
public:
    // Binds the weights under `prefix`; throws ModelFormatError naming the file and tensor at fault.
    AltUpDecoder(WeightBinder& bind, const ModelConfig& config, const WeightPrefix& prefix);

    bool forward(const DecoderPiece& piece) const override;
    std::vector<LayerCache> layout() const override;
    size_t bytesPerToken() const override { return bytes_; }
    int64_t pieceBytesPerToken() const override;

private:
    struct Layer {
        std::unique_ptr<const NormedAttention> attention;
        Linear gate, up, down;
        std::vector<float> inputNorm, postAttentionNorm, preFeedForwardNorm, postFeedForwardNorm;
        std::vector<float> routerNorm, correctOutputScale, postLaurelNorm;
        std::vector<float> predictionCoefs, correctionCoefs; // [inputs * inputs][inputs], [inputs][inputs]
        Linear router, laurelLeft, laurelRight;
        PerLayerInputs::Layer perLayer;
        int64_t intermediate = 0;
        float cutoff = 0; // icdf(sparsity); sparse when `sparse`
        bool sparse = false;
    };

    ModelConfig c_;
    Linear embedding_, head_;
    PerLayerInputs perLayer_;
    std::vector<float> finalNorm_;
    std::vector<Linear> projections_, unembedProjections_;
    std::vector<Layer> layers_;
    std::vector<float> globalFrequencies_, localFrequencies_;
    size_t bytes_ = 0;
};

std::unique_ptr<Decoder> makeAltUpDecoder(WeightBinder& bind, const ModelConfig& config,
                                          const WeightPrefix& prefix);

} // namespace orvik
