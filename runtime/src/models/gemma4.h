#pragma once

// Gemma 4's text decoder (gemma4, gemma4_text, and gemma4_unified's text part). Each layer:
//   a = input_layernorm(x);  q = q_norm(q_proj a), k = k_norm(k_proj a), v = rms(v_proj a) per head
//   (full layers with values-are-keys: v = rms(k_proj a) before k_norm), q and k rotated;
//   x += post_attention_layernorm(o_proj attention(q, k, v)), scores unscaled (1.0);
//   f = down(gelu(gate f_in) * up f_in) on f_in = pre_feedforward_layernorm(x); with experts,
//   f = post_feedforward_layernorm_1(f) + post_feedforward_layernorm_2(experts(
//   pre_feedforward_layernorm_2(x))), routed on rms(x) * router.scale / sqrt(hidden) by a softmax
//   over all experts, the chosen renormalised and scaled by router.per_expert_scale;
//   x += post_feedforward_layernorm(f);
//   with per-layer inputs, x += post_per_layer_input_norm(per_layer_projection(
//   gelu(per_layer_input_gate x) * this layer's per-layer input));
//   x *= layer_scalar.
// Per-layer inputs as Gemma 3n's: (per_layer_projection_norm(per_layer_model_projection(
// embeddings) / sqrt(hidden)) + embed_tokens_per_layer(token) * sqrt(width)) / sqrt(2). Full and
// sliding layers have head widths, key and value heads and rotary settings of their own; the last
// kvSharedLayers layers read the keys and values of the last earlier layer of their kind (and
// with use_double_wide_mlp have twice the feed-forward width). Norms scale by w as stored.

#include "models/config.h"
#include "models/decoder.h"
#include "models/experts.h"
#include "models/normed_attention.h"
#include "models/per_layer_inputs.h"
#include "models/weights.h"

#include <memory>
#include <vector>

namespace orvik {

class Gemma4Decoder final : public Decoder {
public:
    // Binds the weights under `prefix`; throws ModelFormatError naming the file and tensor at fault.
    Gemma4Decoder(WeightBinder& bind, const ModelConfig& config, const WeightPrefix& prefix);

    bool forward(const DecoderPiece& piece) const override;
    std::vector<LayerCache> layout() const override;
    size_t bytesPerToken() const override { return bytes_; }
    int64_t pieceBytesPerToken() const override;

private:
    struct Layer {
        std::unique_ptr<const NormedAttention> attention;
        Linear gate, up, down;
        std::vector<float> inputNorm, postAttentionNorm, preFeedForwardNorm, postFeedForwardNorm;
        // With experts: the dense block's and the experts' output norms, the experts' input norm
        // and the router's input scale.
        std::vector<float> postFeedForwardNorm1, postFeedForwardNorm2, preFeedForwardNorm2, routerScale;
        std::shared_ptr<const ExpertsBlock> experts;
        PerLayerInputs::Layer perLayer;
        float scalar = 1.0f;
        int64_t intermediate = 0;
    };

    ModelConfig c_;
    Linear embedding_, head_;
    PerLayerInputs perLayer_; // with per-layer inputs
    std::vector<float> finalNorm_;
    std::vector<Layer> layers_;
    // Per kind (0: full, 1: sliding): each head's width / 2 frequencies, zero past the rotated ones.
    std::vector<float> frequencies_[2];
    int64_t qMax_ = 0, kvMax_ = 0, iMax_ = 0;
    size_t bytes_ = 0;

    // Floats a piece keeps per token.
    int64_t floatsPerToken() const;
};

std::unique_ptr<Decoder> makeGemma4Decoder(WeightBinder& bind, const ModelConfig& config,
                                           const WeightPrefix& prefix);

} // namespace orvik
