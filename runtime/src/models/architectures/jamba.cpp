// Jamba: pre-norm layers (input_layernorm, pre_ff_layernorm) whose mixer is attention every
// attn_layer_period-th layer from attn_layer_offset, without rotary or biases, and a Mamba layer
// (models/mamba1.h, module mamba.) otherwise; the feed-forward block routes through experts every
// expert_layer_period-th layer from expert_layer_offset when num_experts > 1 and is the SwiGLU
// feed_forward.{gate,up,down}_proj otherwise. The router (feed_forward.router) takes the softmax
// over all experts and keeps the chosen weights as they are; the experts are
// feed_forward.switch_mlp. The scan is mamba_expand * hidden_size wide, with mamba_d_state,
// mamba_d_conv and mamba_dt_rank ("auto": hidden_size / 16 rounded up). Final norm
// final_layernorm; untied unless the config says so. layers_block_type, where given, names each
// layer's mixer.

#include "models/architectures/architecture.h"
#include "models/json.h"

#include <cmath>

namespace orvik::architectures {

using json::boundedInt;
using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

} // namespace

void jamba(ModelConfig& m, const ConfigSource& s) {
    CommonDefaults d;
    d.normEps = 1e-6;
    readCommon(m, s, d);
    const object c = s.text;
    m.headDim = m.hiddenSize / m.numHeads;
    if (m.headDim * m.numHeads != m.hiddenSize || m.headDim % 2 != 0)
        fail(kConfig, "num_attention_heads", "does not divide hidden_size into even heads");
    m.attentionScale = 1.0 / std::sqrt(double(m.headDim));
    m.qkvBias = m.outputBias = false;

    Mamba1Config& x = m.mamba1;
    x.inner = boundedInt(c, "mamba_expand", kConfig, 1, 16, 2) * m.hiddenSize;
    x.stateSize = boundedInt(c, "mamba_d_state", kConfig, 1, 1024, 16);
    x.convKernel = boundedInt(c, "mamba_d_conv", kConfig, 1, 64, 4);
    if (auto e = json::field(c, "mamba_dt_rank"); e && e->is_string()) {
        if (std::string_view(*e) != "auto")
            fail(kConfig, "mamba_dt_rank", "must be a number or \"auto\"");
        x.dtRank = (m.hiddenSize + 15) / 16;
    } else {
        x.dtRank = boundedInt(c, "mamba_dt_rank", kConfig, 1, 65536, (m.hiddenSize + 15) / 16);
    }
    x.convBias = json::boolField(c, "mamba_conv_bias", kConfig).value_or(true);
    x.bias = json::boolField(c, "mamba_proj_bias", kConfig).value_or(false);
    m.names.mamba = "mamba";

    const int64_t attnPeriod = boundedInt(c, "attn_layer_period", kConfig, 1, 1024, 8);
    const int64_t attnOffset = boundedInt(c, "attn_layer_offset", kConfig, 0, attnPeriod - 1, 4);
    const int64_t expertPeriod = boundedInt(c, "expert_layer_period", kConfig, 1, 1024, 2);
    const int64_t expertOffset = boundedInt(c, "expert_layer_offset", kConfig, 0, expertPeriod - 1, 1);
    for (int64_t i = 0; i < m.numLayers; ++i) {
        LayerSpec& layer = m.layers[size_t(i)];
        layer.useRope = false;
        layer.mixer = i % attnPeriod == attnOffset ? Mixer::attention : Mixer::mamba1;
    }
    readLayerMixers(m, c, {{"mamba", Mixer::mamba1}, {"attention", Mixer::attention}});

    m.names.postAttentionNorm = "pre_ff_layernorm";
    m.names.finalNorm = "final_layernorm";
    m.names.gate = "feed_forward.gate_proj";
    m.names.up = "feed_forward.up_proj";
    m.names.down = "feed_forward.down_proj";
    const int64_t experts = boundedInt(c, "num_experts", kConfig, 1, 4096, 16);
    if (experts <= 1)
        return;
    ExpertsConfig& e = m.experts;
    e.count = experts;
    e.perToken = boundedInt(c, "num_experts_per_tok", kConfig, 1, 4096, 2);
    if (e.perToken > e.count)
        fail(kConfig, "num_experts_per_tok", "must not exceed num_experts (" + std::to_string(e.count) + ")");
    e.intermediate = m.intermediateSize;
    e.scoring = ExpertsConfig::Scoring::softmax;
    e.normalizeTopK = false;
    m.expertsLayout.block = "feed_forward";
    m.expertsLayout.router = "router";
    for (int64_t i = 0; i < m.numLayers; ++i)
        m.layers[size_t(i)].experts = i % expertPeriod == expertOffset;
}

} // namespace orvik::architectures
