// Falcon-H1: pre-norm layers (input_layernorm, pre_ff_layernorm) in which attention (rotary over
// whole heads of head_dim, no biases) and a Mamba-2 mixer (module mamba.) both read the input norm
// and their outputs are added; the feed-forward block is the SwiGLU feed_forward.{gate,up,down}_proj.
// The scan is mamba_d_ssm wide (mamba_expand * hidden_size when null) in mamba_n_heads heads of
// mamba_d_head ("auto": the width / heads), mamba_d_state and mamba_n_groups; dt is unclamped.
// Without mamba_rms_norm the scan's output is only gated by silu(z); with it, an RMS norm per
// group of mamba_n_groups goes before the gate or after it (mamba_norm_before_gate). Final norm
// final_layernorm; untied unless the config says so.
//
// Its µP multipliers, as transformers applies them: embeddings times embedding_multiplier, logits
// times lm_head_multiplier; attention reads its input times attention_in_multiplier, its keys take
// key_multiplier, its output attention_out_multiplier; the scan reads its input times
// ssm_in_multiplier, in_proj's [z, x, B, C, dt] parts take ssm_multipliers, its output
// ssm_out_multiplier; the gate takes mlp_multipliers[0] before the SiLU and down_proj's output
// mlp_multipliers[1]. MLX's conversion folds them into the weights, all but key_multiplier and
// v_proj's share of attention_in_multiplier (its model leaves both out); the transformer tells the
// two layouts apart by conv1d's (see MupMultipliers).

#include "models/architectures/architecture.h"
#include "models/json.h"

#include <cmath>

namespace orvik::architectures {

using json::boundedInt;
using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

double multiplier(object c, std::string_view key) {
    const double v = json::numberField(c, key, kConfig).value_or(1.0);
    if (!(std::abs(v) > 0 && std::abs(v) < 1e6))
        fail(kConfig, key, "must be a number other than 0");
    return v;
}

// A list of `count` multipliers under `key`, all ones when absent or null.
std::vector<double> multipliers(object c, std::string_view key, size_t count) {
    std::vector<double> out(count, 1.0);
    auto e = json::field(c, key);
    if (!e || e->is_null())
        return out;
    simdjson::dom::array a;
    if (e->get_array().get(a) != simdjson::SUCCESS || a.size() != count)
        fail(kConfig, key, "must list " + std::to_string(count) + " numbers");
    size_t i = 0;
    for (auto v : a)
        if (v.get_double().get(out[i++]) != simdjson::SUCCESS || !(std::abs(out[i - 1]) > 0))
            fail(kConfig, key, "must list numbers other than 0");
    return out;
}

} // namespace

void falconH1(ModelConfig& m, const ConfigSource& s) {
    CommonDefaults d;
    d.normEps = 1e-5;
    d.tied = false;
    readCommon(m, s, d);
    const object c = s.text;
    for (const char* key : {"mamba_proj_bias", "projectors_bias"})
        if (json::boolField(c, key, kConfig).value_or(false))
            fail(kConfig, key, "true (biased scan projections) is not supported");
    m.qkvBias = m.outputBias = m.mlpBias = false; // transformers' Falcon-H1 has none

    int64_t inner = 0;
    if (auto e = json::field(c, "mamba_d_ssm"); e && !e->is_null())
        inner = boundedInt(c, "mamba_d_ssm", kConfig, 1, int64_t(1) << 20, std::nullopt);
    else
        inner = boundedInt(c, "mamba_expand", kConfig, 1, 16, 2) * m.hiddenSize;
    const int64_t heads = boundedInt(c, "mamba_n_heads", kConfig, 1, 4096, 128);
    if (inner % heads != 0)
        fail(kConfig, "mamba_n_heads", "does not divide the scan's width (" + std::to_string(inner) + ")");
    int64_t headDim = inner / heads;
    if (auto e = json::field(c, "mamba_d_head"); e && e->is_string()) {
        if (std::string_view(*e) != "auto")
            fail(kConfig, "mamba_d_head", "must be a number or \"auto\"");
    } else {
        headDim = boundedInt(c, "mamba_d_head", kConfig, 1, 1024, headDim);
    }
    if (headDim * heads != inner)
        fail(kConfig, "mamba_d_head",
             "times mamba_n_heads is not the scan's width (" + std::to_string(inner) + ")");

    Mamba2Config& x = m.mamba;
    x.heads = heads;
    x.headDim = headDim;
    x.stateSize = boundedInt(c, "mamba_d_state", kConfig, 1, 1024, 256);
    x.groups = boundedInt(c, "mamba_n_groups", kConfig, 1, 4096, 1);
    if (heads % x.groups != 0)
        fail(kConfig, "mamba_n_groups", "does not divide mamba_n_heads");
    x.convKernel = boundedInt(c, "mamba_d_conv", kConfig, 1, 64, 4);
    x.convBias = json::boolField(c, "mamba_conv_bias", kConfig).value_or(true);
    x.gatedNorm = json::boolField(c, "mamba_rms_norm", kConfig).value_or(false);
    x.normBeforeGate = json::boolField(c, "mamba_norm_before_gate", kConfig).value_or(true);
    x.normGroups = x.groups;
    m.names.mamba = "mamba";

    MupMultipliers& mup = m.mup;
    mup.present = true;
    mup.embedding = multiplier(c, "embedding_multiplier");
    mup.lmHead = multiplier(c, "lm_head_multiplier");
    mup.attentionIn = multiplier(c, "attention_in_multiplier");
    mup.key = multiplier(c, "key_multiplier");
    mup.attentionOut = multiplier(c, "attention_out_multiplier");
    mup.ssmIn = multiplier(c, "ssm_in_multiplier");
    mup.ssmOut = multiplier(c, "ssm_out_multiplier");
    const std::vector<double> mlp = multipliers(c, "mlp_multipliers", 2);
    mup.gate = mlp[0];
    mup.down = mlp[1];
    const std::vector<double> ssm = multipliers(c, "ssm_multipliers", 5);
    std::copy(ssm.begin(), ssm.end(), mup.ssm.begin());

    for (LayerSpec& layer : m.layers)
        layer.mambaBeside = true;
    m.names.postAttentionNorm = "pre_ff_layernorm";
    m.names.finalNorm = "final_layernorm";
    m.names.gate = "feed_forward.gate_proj";
    m.names.up = "feed_forward.up_proj";
    m.names.down = "feed_forward.down_proj";
}

} // namespace orvik::architectures
