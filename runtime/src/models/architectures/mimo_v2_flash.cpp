// MiMo-V2-Flash: the Llama layout (RMS norms of layernorm_epsilon, no biases) with sliding and
// full attention layers by hybrid_layer_pattern (1: sliding; else layer_types; else full at the
// first and every sixth layer). Sliding layers have swa_num_attention_heads heads of swa_head_dim
// over swa_num_key_value_heads (twice num_key_value_heads when absent) with values of
// swa_v_head_dim, rotary of theta swa_rope_theta, a window of sliding_window_size, and a learned
// sink logit per head (self_attn.attention_sink_bias) with add_swa_attention_sink_bias (full
// layers with add_full_attention_sink_bias); full layers have head_dim and v_head_dim. Both rotate
// the leading partial_rotary_factor of each head in the split-halves layout; values are scaled
// by attention_value_scale (transformers' 0.707 when absent; MLX's model leaves it out). The
// feed-forward block is experts where moe_layer_freq says 1 (else mlp_layer_types "sparse"; else
// all but the first): sigmoid scores chosen with a correction bias (mlp.gate.e_score_correction_bias)
// among the topk_group best of n_group groups, renormalised, scaled, no shared experts. Untied.

#include "models/architectures/architecture.h"
#include "models/experts_config.h"
#include "models/json.h"

#include <cmath>

namespace orvik::architectures {

using json::boundedInt;
using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

// A list of one 0 or 1 per layer under `key`; none when absent.
std::optional<std::vector<bool>> layerFlags(object c, std::string_view key, int64_t layers) {
    auto e = json::field(c, key);
    if (!e || e->is_null())
        return std::nullopt;
    const simdjson::dom::array a = json::layerList(*e, key, kConfig, layers);
    std::vector<bool> out;
    for (auto v : a) {
        int64_t flag = 0;
        if (v.get_int64().get(flag) != simdjson::SUCCESS || (flag != 0 && flag != 1))
            fail(kConfig, key, "must list 0 or 1 per layer");
        out.push_back(flag == 1);
    }
    return out;
}

// A list of one of two names per layer under `key`, true for `yes`; none when absent.
std::optional<std::vector<bool>> layerNames(object c, std::string_view key, int64_t layers,
                                            std::string_view yes, std::string_view no) {
    auto e = json::field(c, key);
    if (!e || e->is_null())
        return std::nullopt;
    const simdjson::dom::array a = json::layerList(*e, key, kConfig, layers);
    std::vector<bool> out;
    for (auto v : a) {
        std::string_view t;
        if (v.get_string().get(t) != simdjson::SUCCESS || (t != yes && t != no))
            fail(kConfig, key,
                 "must name \"" + std::string(yes) + "\" or \"" + std::string(no) + "\" per layer");
        out.push_back(t == yes);
    }
    return out;
}

} // namespace

void mimoV2Flash(ModelConfig& m, const ConfigSource& s) {
    readCommon(m, s, {.headDim = 192});
    const object c = s.text;
    if (auto eps = json::numberField(c, "layernorm_epsilon", kConfig)) {
        if (!(*eps > 0 && *eps < 1))
            fail(kConfig, "layernorm_epsilon", "must be between 0 and 1");
        m.rmsNormEps = *eps;
    }
    m.qkvBias = m.outputBias = m.mlpBias = false;
    m.tieWordEmbeddings = false;
    const int64_t L = m.numLayers;

    std::vector<bool> sliding(static_cast<size_t>(L));
    for (int64_t i = 0; i < L; ++i)
        sliding[size_t(i)] = !(i == 0 || (i + 1) % 6 == 0);
    if (auto p = layerFlags(c, "hybrid_layer_pattern", L))
        sliding = *p;
    else if (auto t = layerNames(c, "layer_types", L, "sliding_attention", "full_attention"))
        sliding = *t;

    const int64_t valueDim = boundedInt(c, "v_head_dim", kConfig, 1, 1024, 128);
    if (valueDim > m.headDim)
        fail(kConfig, "v_head_dim", "must not exceed head_dim (" + std::to_string(m.headDim) + ")");
    const int64_t swaHeads = boundedInt(c, "swa_num_attention_heads", kConfig, 1, 1024, m.numHeads);
    const int64_t swaKV =
        boundedInt(c, "swa_num_key_value_heads", kConfig, 1, swaHeads, std::min(swaHeads, 2 * m.numKVHeads));
    if (swaHeads % swaKV != 0)
        fail(kConfig, "swa_num_key_value_heads", "does not divide swa_num_attention_heads");
    const int64_t swaHeadDim = boundedInt(c, "swa_head_dim", kConfig, 2, 1024, m.headDim);
    const int64_t swaValueDim = boundedInt(c, "swa_v_head_dim", kConfig, 1, 1024, valueDim);
    if (swaValueDim > swaHeadDim)
        fail(kConfig, "swa_v_head_dim", "must not exceed swa_head_dim (" + std::to_string(swaHeadDim) + ")");
    readPartialRotary(m, c, 0.334);
    m.localRotaryDim =
        int64_t(double(swaHeadDim) * json::numberField(c, "partial_rotary_factor", kConfig).value_or(0.334));
    if (m.localRotaryDim < 2 || m.localRotaryDim % 2 != 0)
        fail(kConfig, "partial_rotary_factor",
             "must leave an even number of rotated channels in swa_head_dim");
    m.localRope = m.rope;
    m.localRope.theta = json::numberField(c, "swa_rope_theta", kConfig).value_or(m.rope.theta);
    if (!(m.localRope.theta > 1))
        fail(kConfig, "swa_rope_theta", "must be above 1");
    const std::string_view windowKey =
        json::field(c, "sliding_window_size") ? "sliding_window_size" : "sliding_window";
    m.slidingWindow = boundedInt(c, windowKey, kConfig, 1, int64_t(1) << 24, 128);
    const bool swaSinks = json::boolField(c, "add_swa_attention_sink_bias", kConfig).value_or(true);
    const bool fullSinks = json::boolField(c, "add_full_attention_sink_bias", kConfig).value_or(false);
    m.names.sinks = "self_attn.attention_sink_bias";
    m.valueScale = json::numberField(c, "attention_value_scale", kConfig).value_or(0.707);
    if (!(m.valueScale > 0 && m.valueScale < 1e6))
        fail(kConfig, "attention_value_scale", "must be positive");
    for (int64_t i = 0; i < L; ++i) {
        LayerSpec& layer = m.layers[size_t(i)];
        layer.sliding = sliding[size_t(i)];
        layer.sinks = layer.sliding ? swaSinks : fullSinks;
        if (layer.sliding) {
            layer.heads = swaHeads;
            layer.kvHeads = swaKV;
            layer.headDim = swaHeadDim;
            layer.valueDim = swaValueDim;
            layer.attentionScale = 1.0 / std::sqrt(double(swaHeadDim));
        } else {
            layer.valueDim = valueDim;
        }
    }

    m.expertsLayout.correctionBias = "gate.e_score_correction_bias";
    readGroupedSigmoidExperts(c, m, false);
    if (m.experts.count == 0)
        return;
    std::vector<bool> experts(static_cast<size_t>(L), true);
    experts[0] = false;
    if (auto f = layerFlags(c, "moe_layer_freq", L))
        experts = *f;
    else if (auto t = layerNames(c, "mlp_layer_types", L, "sparse", "dense"))
        experts = *t;
    for (int64_t i = 0; i < L; ++i)
        m.layers[size_t(i)].experts = experts[size_t(i)];
}

} // namespace orvik::architectures
