// Granite 4.0 hybrids (granitemoehybrid): pre-norm layers (input_layernorm, post_attention_layernorm)
// whose mixer is a Mamba-2 layer ("mamba", module mamba.) or attention ("attention") by
// "layer_types", all Mamba-2 when absent. The scan's sizes are mamba_n_heads, mamba_d_head ("auto":
// mamba_expand * hidden_size / mamba_n_heads), mamba_d_state and mamba_n_groups; its gated norm
// spans all heads. Attention takes heads of hidden_size / num_attention_heads and rotates only with
// position_embedding_type "rope". Granite's multipliers: embedding_multiplier, attention_multiplier
// as the attention scale, residual_multiplier on both blocks' outputs, logits divided by
// logits_scaling. The feed-forward block is shared_mlp (input_linear [gate; up], output_linear,
// shared_intermediate_size wide), with num_local_experts > 0 plus block_sparse_moe: router.layer's
// top num_experts_per_tok logits, softmaxed among themselves, over switch_mlp experts of
// intermediate_size. Untied unless the config says so.

#include "models/architectures/architecture.h"
#include "models/json.h"

#include <cmath>

namespace orvik::architectures {

using json::boundedInt;
using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

double positive(object c, std::string_view key) {
    const double v = json::numberField(c, key, kConfig).value_or(1.0);
    if (!(v > 0 && v < 1e6))
        fail(kConfig, key, "must be positive");
    return v;
}

} // namespace

void graniteMoeHybrid(ModelConfig& m, const ConfigSource& s) {
    CommonDefaults d;
    d.normEps = 1e-6;
    d.tied = false;
    readCommon(m, s, d);
    const object c = s.text;
    m.embeddingMultiplier = positive(c, "embedding_multiplier");
    m.attentionScale = positive(c, "attention_multiplier");
    m.residualMultiplier = positive(c, "residual_multiplier");
    m.logitMultiplier = 1.0 / positive(c, "logits_scaling");

    const int64_t expand = boundedInt(c, "mamba_expand", kConfig, 1, 16, 2);
    const int64_t heads = boundedInt(c, "mamba_n_heads", kConfig, 1, 4096, 128);
    int64_t headDim = 0;
    if (auto e = json::field(c, "mamba_d_head"); e && e->is_string()) {
        if (std::string_view(*e) != "auto")
            fail(kConfig, "mamba_d_head", "must be a number or \"auto\"");
        headDim = expand * m.hiddenSize / heads;
    } else {
        headDim = boundedInt(c, "mamba_d_head", kConfig, 1, 1024, expand * m.hiddenSize / heads);
    }
    if (headDim < 1 || headDim * heads != expand * m.hiddenSize)
        fail(kConfig, "mamba_d_head", "times mamba_n_heads is not mamba_expand times hidden_size");
    readMamba2(m, c,
               {"mamba_n_heads", "", "mamba_d_state", "mamba_n_groups", "mamba_d_conv", "mamba_conv_bias",
                "mamba_proj_bias", heads, headDim, 256, 1});
    m.names.mamba = "mamba";

    const bool rope = json::stringField(c, "position_embedding_type", kConfig).value_or("") == "rope";
    for (LayerSpec& layer : m.layers) {
        layer.mixer = Mixer::mamba2;
        layer.useRope = rope;
    }
    readLayerMixers(m, c, {{"mamba", Mixer::mamba2}, {"attention", Mixer::attention}});

    // The shared MLP is the whole feed-forward block of a dense model, and beside the experts of
    // the others.
    const int64_t shared = boundedInt(c, "shared_intermediate_size", kConfig, 1, int64_t(1) << 20, 1024);
    const int64_t experts = boundedInt(c, "num_local_experts", kConfig, 0, 4096, 8);
    if (experts == 0) {
        m.intermediateSize = shared;
        m.names.gateUp = "shared_mlp.input_linear";
        m.names.down = "shared_mlp.output_linear";
        return;
    }
    ExpertsConfig& e = m.experts;
    e.count = experts;
    e.perToken = boundedInt(c, "num_experts_per_tok", kConfig, 1, 4096, 2);
    if (e.perToken > e.count)
        fail(kConfig, "num_experts_per_tok",
             "must not exceed num_local_experts (" + std::to_string(e.count) + ")");
    e.intermediate = m.intermediateSize;
    e.sharedIntermediate = shared;
    e.scoring = ExpertsConfig::Scoring::softmaxTopK;
    m.expertsLayout.block = "block_sparse_moe";
    m.expertsLayout.router = "router.layer";
    m.expertsLayout.sharedFused = "shared_mlp";
    for (LayerSpec& layer : m.layers)
        layer.experts = true;
}

} // namespace orvik::architectures
