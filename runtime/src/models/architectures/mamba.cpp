// Mamba-2: every layer is x += mixer(norm(x)) with no feed-forward block, the mixer the selective
// scan of models/mamba2.h. Weights under "backbone.": embeddings, layers.N.norm (RMS),
// layers.N.mixer.{in_proj, conv1d, dt_bias, A_log, D, norm, out_proj}, norm_f; lm_head unless
// tied (transformers' default is untied). The scan's width is num_heads * head_dim, which must be
// expand * hidden_size; B and C come in n_groups groups, and the gated norm spans all heads at
// once. dt is clamped to time_step_limit. Every norm's epsilon is layer_norm_epsilon.
// Nemotron-H: the same one-block layers under "backbone.", each a Mamba-2 mixer ("M"), attention
// ("*") or an MLP ("-") by hybrid_override_pattern (or layers_block_type: "mamba", "attention",
// "mlp"), its module always layers.N.mixer. The scan's sizes are mamba_num_heads and
// mamba_head_dim, its gated norm spans each of n_groups groups on its own; attention has no rotary
// and no biases (q_proj, k_proj, v_proj, o_proj); the MLP is down_proj(relu(up_proj x)^2).
// Mixture-of-experts layers ("E", "moe"): mixer.gate's sigmoid scores chosen with
// mixer.gate.e_score_correction_bias among the topk_group best of n_group groups, renormalised and
// scaled as DeepSeek-V3's; experts mixer.switch_mlp.{fc1, fc2} computing fc2(relu(fc1 x)^2), in
// moe_latent_size channels between mixer.fc1_latent_proj and fc2_latent_proj when it is set;
// beside them mixer.shared_experts.{up_proj, down_proj} of moe_shared_expert_intermediate_size on
// the block's input.

#include "models/architectures/architecture.h"
#include "models/config_fields.h"
#include "models/experts_config.h"
#include "models/json.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvik::architectures {

using json::boundedInt;
using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

} // namespace

void readMamba2(ModelConfig& m, object c, const Mamba2Keys& keys) {
    Mamba2Config& s = m.mamba;
    s.heads = boundedInt(c, keys.heads, kConfig, 1, 4096, keys.defaultHeads);
    s.headDim = keys.headDim.empty() ? keys.defaultHeadDim
                                     : boundedInt(c, keys.headDim, kConfig, 1, 1024, keys.defaultHeadDim);
    s.stateSize = boundedInt(c, keys.state, kConfig, 1, 1024, keys.defaultState);
    s.groups = boundedInt(c, keys.groups, kConfig, 1, 4096, keys.defaultGroups);
    if (s.heads % s.groups != 0)
        fail(kConfig, keys.groups, "does not divide " + std::string(keys.heads));
    s.convKernel = boundedInt(c, keys.conv, kConfig, 1, 64, 4);
    s.convBias = json::boolField(c, keys.convBias, kConfig).value_or(true);
    s.bias = json::boolField(c, keys.bias, kConfig).value_or(false);
    if (auto limit = json::field(c, "time_step_limit")) {
        simdjson::dom::array a;
        double ends[2] = {0, 0};
        size_t i = 0;
        if (limit->get_array().get(a) != simdjson::SUCCESS || a.size() != 2)
            fail(kConfig, "time_step_limit", "must hold a lower and an upper limit");
        for (auto e : a)
            if (e.get_double().get(ends[i++]) != simdjson::SUCCESS) // integers read as doubles too
                fail(kConfig, "time_step_limit", "must hold numbers");
        if (!(ends[0] >= 0 && ends[1] > ends[0]))
            fail(kConfig, "time_step_limit", "must hold a lower limit of at least 0 below the upper one");
        s.dtMin = ends[0];
        s.dtMax = ends[1] > 1e30 ? 0 : ends[1]; // as good as no limit
    }
    if (auto act = json::stringField(c, "mamba_hidden_act", kConfig); act && *act != "silu")
        fail(kConfig, "mamba_hidden_act", "\"" + *act + "\" is not supported");
}

void mamba2(ModelConfig& m, const ConfigSource& source) {
    const object c = source.text;
    m.vocabSize = boundedInt(c, "vocab_size", kConfig, 1, int64_t(1) << 22, std::nullopt);
    m.hiddenSize = boundedInt(c, "hidden_size", kConfig, 1, 65536, std::nullopt);
    m.numLayers = boundedInt(c, "num_hidden_layers", kConfig, 1, 1024, std::nullopt);
    m.maxPositionEmbeddings = maxPositionEmbeddings(source.root, std::nullopt);
    // No attention: one placeholder head keeps the shared buffers' sizes well defined.
    m.numHeads = m.numKVHeads = 1;
    m.headDim = 2;
    m.rmsNormEps = json::numberField(c, "layer_norm_epsilon", kConfig).value_or(1e-5);
    if (!(m.rmsNormEps > 0 && m.rmsNormEps < 1))
        fail(kConfig, "layer_norm_epsilon", "must be between 0 and 1");
    m.tieWordEmbeddings = json::boolField(c, "tie_word_embeddings", kConfig).value_or(false);
    if (auto act = json::stringField(c, "hidden_act", kConfig); act && *act != "silu")
        fail(kConfig, "hidden_act", "\"" + *act + "\" is not supported");
    if (!json::boolField(c, "rms_norm", kConfig).value_or(true))
        fail(kConfig, "rms_norm", "false (a gated norm without its RMS step) is not supported");

    readMamba2(m, c,
               {"num_heads", "head_dim", json::field(c, "ssm_state_size") ? "ssm_state_size" : "state_size",
                "n_groups", "conv_kernel", "use_conv_bias", "use_bias", 128, 64, 128, 8});
    const double expand = json::numberField(c, "expand", kConfig).value_or(2.0);
    if (double(m.mamba.heads * m.mamba.headDim) != expand * double(m.hiddenSize))
        fail(kConfig, "num_heads",
             "times head_dim (" + std::to_string(m.mamba.heads * m.mamba.headDim) +
                 ") is not expand times hidden_size");
    m.layers.assign(size_t(m.numLayers), LayerSpec{});
    for (LayerSpec& layer : m.layers) {
        layer.mixer = Mixer::mamba2;
        layer.feedForward = false;
    }
    m.names.embedding = "embeddings";
    m.names.inputNorm = "norm";
    m.names.finalNorm = "norm_f";
    m.weightPrefixes = {"backbone."};
}

void nemotronH(ModelConfig& m, const ConfigSource& source) {
    const object c = source.text;
    // The layers by their pattern; num_hidden_layers follows it.
    std::vector<char> kinds;
    if (auto pattern = json::stringField(c, "hybrid_override_pattern", kConfig)) {
        kinds.assign(pattern->begin(), pattern->end());
    } else if (auto list = json::field(c, "layers_block_type")) {
        simdjson::dom::array a;
        if (list->get_array().get(a) != simdjson::SUCCESS)
            fail(kConfig, "layers_block_type", "must list layer type names");
        for (auto e : a) {
            std::string_view t;
            if (e.get_string().get(t) != simdjson::SUCCESS)
                fail(kConfig, "layers_block_type", "must list layer type names");
            kinds.push_back(t == "mamba"       ? 'M'
                            : t == "attention" ? '*'
                            : t == "mlp"       ? '-'
                            : t == "moe"       ? 'E'
                                               : '?');
        }
    } else {
        fail(kConfig, "hybrid_override_pattern", "is missing");
    }
    const std::string_view key =
        json::field(c, "hybrid_override_pattern") ? "hybrid_override_pattern" : "layers_block_type";
    if (kinds.empty() || kinds.size() > 1024)
        fail(kConfig, key, "must name between 1 and 1024 layers");
    for (char k : kinds)
        if (k != 'M' && k != '*' && k != '-' && k != 'E')
            fail(kConfig, key, "names an unknown layer type");

    m.vocabSize = boundedInt(c, "vocab_size", kConfig, 1, int64_t(1) << 22, 131072);
    m.hiddenSize = boundedInt(c, "hidden_size", kConfig, 1, 65536, 4096);
    m.numLayers = int64_t(kinds.size());
    m.maxPositionEmbeddings = maxPositionEmbeddings(source.root, std::nullopt);
    m.numHeads = boundedInt(c, "num_attention_heads", kConfig, 1, 1024, 32);
    m.numKVHeads = boundedInt(c, "num_key_value_heads", kConfig, 1, m.numHeads, m.numHeads);
    if (m.numHeads % m.numKVHeads != 0)
        fail(kConfig, "num_key_value_heads", "does not divide num_attention_heads");
    m.headDim = boundedInt(c, "head_dim", kConfig, 1, 1024, 128);
    m.attentionScale = 1.0 / std::sqrt(double(m.headDim));
    m.intermediateSize = boundedInt(c, "intermediate_size", kConfig, 1, int64_t(1) << 20, 21504);
    m.mlpBias = json::boolField(c, "mlp_bias", kConfig).value_or(false);
    m.gatedMlp = false;
    if (auto act = json::stringField(c, "mlp_hidden_act", kConfig).value_or("relu2"); act == "relu2")
        m.activation = Activation::reluSquared;
    else
        fail(kConfig, "mlp_hidden_act", "\"" + act + "\" is not supported");
    m.rmsNormEps = json::numberField(c, "layer_norm_epsilon", kConfig).value_or(1e-5);
    if (!(m.rmsNormEps > 0 && m.rmsNormEps < 1))
        fail(kConfig, "layer_norm_epsilon", "must be between 0 and 1");
    m.tieWordEmbeddings = json::boolField(c, "tie_word_embeddings", kConfig).value_or(false);

    readMamba2(m, c,
               {"mamba_num_heads", "mamba_head_dim", "ssm_state_size", "n_groups", "conv_kernel",
                "use_conv_bias", "use_bias", 128, 64, 128, 8});
    m.mamba.normGroups = m.mamba.groups;
    m.layers.assign(size_t(m.numLayers), LayerSpec{});
    for (size_t i = 0; i < kinds.size(); ++i) {
        LayerSpec& layer = m.layers[i];
        layer.useRope = false;
        layer.mixer = kinds[i] == 'M' ? Mixer::mamba2 : kinds[i] == '*' ? Mixer::attention : Mixer::none;
        layer.feedForward = kinds[i] == '-' || kinds[i] == 'E';
        layer.experts = kinds[i] == 'E';
    }
    if (std::find(kinds.begin(), kinds.end(), 'E') != kinds.end()) {
        // Experts without a gate, relu(up x)^2, chosen as DeepSeek-V3's, in a latent width when
        // moe_latent_size says, beside a shared expert of the same form.
        m.expertsLayout.block = "mixer";
        m.expertsLayout.correctionBias = "gate.e_score_correction_bias";
        m.expertsLayout.shared = "shared_experts";
        readGroupedSigmoidExperts(c, m, false);
        if (m.experts.count == 0)
            fail(kConfig, "n_routed_experts", "is missing");
        ExpertsConfig& e = m.experts;
        e.gated = false;
        e.sharedIntermediate =
            boundedInt(c, "moe_shared_expert_intermediate_size", kConfig, 0, int64_t(1) << 20, 0);
        e.latent = boundedInt(c, "moe_latent_size", kConfig, 0, 65536, 0);
        if (e.latent > 0 && m.mlpBias)
            fail(kConfig, "mlp_bias",
                 "true with moe_latent_size (biased latent projections) is not supported");
    }
    m.names.embedding = "embeddings";
    m.names.inputNorm = "norm";
    m.names.finalNorm = "norm_f";
    m.names.q = "mixer.q_proj";
    m.names.k = "mixer.k_proj";
    m.names.v = "mixer.v_proj";
    m.names.o = "mixer.o_proj";
    m.names.up = "mixer.up_proj";
    m.names.down = "mixer.down_proj";
    m.weightPrefixes = {"backbone."};
}

} // namespace orvik::architectures
