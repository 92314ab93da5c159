// Mamba-2: every layer is x += mixer(norm(x)) with no feed-forward block, the mixer the selective
// scan of models/mamba2.h. Weights under "backbone.": embeddings, layers.N.norm (RMS),
// layers.N.mixer.{in_proj, conv1d, dt_bias, A_log, D, norm, out_proj}, norm_f; lm_head unless
// tied (transformers' default is untied). The scan's width is num_heads * head_dim, which must be
// expand * hidden_size; B and C come in n_groups groups, and the gated norm spans all heads at
// once. dt is clamped to time_step_limit. Every norm's epsilon is layer_norm_epsilon.

#include "models/architectures/architecture.h"
#include "models/config_fields.h"
#include "models/json.h"

namespace orvik::architectures {

using json::boundedInt;
using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

} // namespace

// The scan's settings of `c` under the given keys, shared by the hybrids built on it.
void readMamba2(ModelConfig& m, object c, std::string_view headsKey, std::string_view headDimKey,
                std::string_view biasKey, int64_t defaultHeads, int64_t defaultHeadDim,
                int64_t defaultGroups) {
    Mamba2Config& s = m.mamba;
    s.heads = boundedInt(c, headsKey, kConfig, 1, 4096, defaultHeads);
    s.headDim = boundedInt(c, headDimKey, kConfig, 1, 1024, defaultHeadDim);
    s.stateSize = boundedInt(c, json::field(c, "ssm_state_size") ? "ssm_state_size" : "state_size", kConfig,
                             1, 1024, 128);
    s.groups = boundedInt(c, "n_groups", kConfig, 1, 4096, defaultGroups);
    if (s.heads % s.groups != 0)
        fail(kConfig, "n_groups", "does not divide " + std::string(headsKey));
    s.convKernel = boundedInt(c, "conv_kernel", kConfig, 1, 64, 4);
    s.convBias = json::boolField(c, "use_conv_bias", kConfig).value_or(true);
    s.bias = json::boolField(c, biasKey, kConfig).value_or(false);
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

    readMamba2(m, c, "num_heads", "head_dim", "use_bias", 128, 64, 8);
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

} // namespace orvik::architectures
