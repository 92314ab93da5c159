// OpenELM (openelm): layers of their own widths. Layer i has num_query_heads[i] query heads and
// num_kv_heads[i] key and value heads of head_dim channels in one fused matrix (attn.qkv_proj:
// queries, then keys, then values), per-head RMS norms on queries and keys before rotary
// (attn.q_norm, attn.k_norm, with normalize_qk_projections), attn.out_proj, and a feed-forward
// block of make_divisible(ffn_multipliers[i] * model_dim, ffn_dim_divisor) channels: with
// ffn_with_glu, ffn.proj_1 holds [gate; up] and ffn.proj_2 the way down. RMS norms attn_norm and
// ffn_norm before each block, transformer.norm at the end, all with epsilon 1e-6; rotary over whole
// heads (split halves) at rope_freq_constant; the head tied to transformer.token_embeddings with
// share_input_output_layers, else lm_head.

#include "core/checked_json.h"
#include "models/architectures/architecture.h"
#include "models/json.h"

#include <algorithm>

namespace orvik::architectures {

namespace {

const std::string kConfig = "config.json";

// One entry per layer of a list of numbers.
std::vector<double> perLayer(simdjson::dom::object c, std::string_view key, int64_t layers) {
    auto value = json::field(c, key);
    if (!value)
        json::fail(kConfig, key, "is missing");
    std::vector<double> out;
    for (auto e : json::layerList(*value, key, kConfig, layers)) {
        const checked::Read<double> number = checked::asNumber(e);
        if (number.problem)
            json::fail(kConfig, key, "must list numbers");
        const double d = number.value;
        if (!(d > 0 && d < 1e6))
            json::fail(kConfig, key, "must list positive numbers");
        out.push_back(d);
    }
    return out;
}

// The channel count nearest v that `divisor` divides, never more than 10 % below v.
int64_t makeDivisible(double v, int64_t divisor) {
    int64_t n = std::max(divisor, int64_t(v + double(divisor) / 2) / divisor * divisor);
    if (double(n) < 0.9 * v)
        n += divisor;
    return n;
}

} // namespace

void openelm(ModelConfig& m, const ConfigSource& s) {
    const simdjson::dom::object c = s.text;
    CommonDefaults d;
    d.hiddenSize = json::boundedInt(c, "model_dim", kConfig, 1, 65536, std::nullopt);
    d.numLayers = json::boundedInt(c, "num_transformer_layers", kConfig, 1, 1024, std::nullopt);
    d.headDim = json::boundedInt(c, "head_dim", kConfig, 2, 1024, std::nullopt);
    d.numHeads = d.numKVHeads = 1; // per layer, below
    d.intermediateSize = 1;
    d.normEps = 1e-6;
    d.ropeTheta = json::numberField(c, "rope_freq_constant", kConfig).value_or(10000.0);
    d.tied = json::boolField(c, "share_input_output_layers", kConfig).value_or(true);
    const std::string activation = json::stringField(c, "activation_fn_name", kConfig).value_or("swish");
    d.activation = activation.c_str();
    readCommon(m, s, d);
    m.rmsNormEps = 1e-6;
    m.tieWordEmbeddings = d.tied;
    if (m.maxPositionEmbeddings == 0)
        m.maxPositionEmbeddings = json::boundedInt(c, "max_context_length", kConfig, 1, int64_t(1) << 24, 0);

    const auto queries = perLayer(c, "num_query_heads", m.numLayers);
    const auto kv = perLayer(c, "num_kv_heads", m.numLayers);
    const auto multipliers = perLayer(c, "ffn_multipliers", m.numLayers);
    const int64_t divisor = json::boundedInt(c, "ffn_dim_divisor", kConfig, 1, 65536, 256);
    m.numHeads = m.numKVHeads = m.intermediateSize = 0;
    for (size_t i = 0; i < m.layers.size(); ++i) {
        LayerSpec& layer = m.layers[i];
        layer.heads = int64_t(queries[i]);
        layer.kvHeads = int64_t(kv[i]);
        if (double(layer.heads) != queries[i] || double(layer.kvHeads) != kv[i] || layer.heads > 1024 ||
            layer.heads % layer.kvHeads != 0)
            json::fail(kConfig, "num_kv_heads", "must divide each layer's num_query_heads");
        layer.intermediate = makeDivisible(multipliers[i] * double(m.hiddenSize), divisor);
        if (layer.intermediate > (int64_t(1) << 20))
            json::fail(kConfig, "ffn_multipliers", "makes a feed-forward block too wide");
        m.numHeads = std::max(m.numHeads, layer.heads);
        m.numKVHeads = std::max(m.numKVHeads, layer.kvHeads);
        m.intermediateSize = std::max(m.intermediateSize, layer.intermediate);
    }
    m.qkNorm = json::boolField(c, "normalize_qk_projections", kConfig).value_or(true);
    m.weightPrefixes = {"transformer."};
    m.names.embedding = "token_embeddings";
    m.names.inputNorm = "attn_norm";
    m.names.postAttentionNorm = "ffn_norm";
    m.names.qkv = "attn.qkv_proj";
    m.names.o = "attn.out_proj";
    m.names.qNorm = "attn.q_norm";
    m.names.kNorm = "attn.k_norm";
    m.names.down = "ffn.proj_2";
    if (json::boolField(c, "ffn_with_glu", kConfig).value_or(true)) {
        m.names.gateUp = "ffn.proj_1";
    } else {
        m.gatedMlp = false;
        m.names.up = "ffn.proj_1";
    }
}

} // namespace orvik::architectures
