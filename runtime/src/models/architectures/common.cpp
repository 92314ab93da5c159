#include "models/architectures/architecture.h"
#include "models/config_fields.h"
#include "models/json.h"

#include <algorithm>
#include <cmath>

namespace orvik::architectures {

using json::boundedInt;
using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

} // namespace

void readCommon(ModelConfig& m, const ConfigSource& s, const CommonDefaults& d) {
    const object c = s.text;
    m.vocabSize = boundedInt(c, "vocab_size", kConfig, 1, int64_t(1) << 22, d.vocabSize);
    m.hiddenSize = boundedInt(c, "hidden_size", kConfig, 1, 65536, d.hiddenSize);
    m.intermediateSize = d.perLayerIntermediate ? d.intermediateSize.value_or(1)
                                                : boundedInt(c, "intermediate_size", kConfig, 1,
                                                             int64_t(1) << 20, d.intermediateSize);
    m.numLayers = boundedInt(c, "num_hidden_layers", kConfig, 1, 1024, d.numLayers);
    m.numHeads = boundedInt(c, "num_attention_heads", kConfig, 1, 1024, d.numHeads);
    m.numKVHeads =
        boundedInt(c, "num_key_value_heads", kConfig, 1, m.numHeads, d.numKVHeads.value_or(m.numHeads));
    if (m.numHeads % m.numKVHeads != 0)
        fail(kConfig, "num_key_value_heads", "does not divide num_attention_heads");
    m.headDim = boundedInt(c, "head_dim", kConfig, 1, 1024,
                           d.headDim.value_or(std::max<int64_t>(1, m.hiddenSize / m.numHeads)));
    if (m.headDim % 2 != 0)
        fail(kConfig, "head_dim", "must be even");
    m.maxPositionEmbeddings =
        maxPositionEmbeddings(s.root, s.nested ? std::optional<object>(s.text) : std::nullopt);
    m.rmsNormEps = json::numberField(c, "rms_norm_eps", kConfig).value_or(d.normEps);
    if (!(m.rmsNormEps > 0 && m.rmsNormEps < 1))
        fail(kConfig, "rms_norm_eps", "must be between 0 and 1");
    m.tieWordEmbeddings =
        json::boolField(c, "tie_word_embeddings", kConfig)
            .value_or(json::boolField(s.root, "tie_word_embeddings", kConfig).value_or(d.tied));
    m.qkvBias = m.outputBias = json::boolField(c, "attention_bias", kConfig).value_or(false);
    m.mlpBias = json::boolField(c, "mlp_bias", kConfig).value_or(false);
    m.rope = parseRope(c, d.ropeTheta, d.dynamicRope);
    m.attentionScale = 1.0 / std::sqrt(double(m.headDim));
    m.layers.assign(static_cast<size_t>(m.numLayers), LayerSpec{});

    if (auto act = json::stringField(c, "hidden_act", kConfig)
                       .value_or(json::stringField(c, "hidden_activation", kConfig).value_or(d.activation));
        act == "silu" || act == "swish") {
        m.activation = Activation::silu;
    } else if (act == "gelu_pytorch_tanh" || act == "gelu_tanh" || act == "gelu" || act == "gelu_new") {
        m.activation = Activation::geluTanh;
    } else if (act == "relu2" && d.reluSquared) {
        m.activation = Activation::reluSquared;
    } else if (act == "xielu" && d.xielu) {
        m.activation = Activation::xielu;
    } else {
        fail(kConfig, "hidden_act", "\"" + act + "\" is not supported");
    }
    m.weightPrefixes = {"model."};
}

void readUniformWindow(ModelConfig& m, object c) {
    if (!json::field(c, "sliding_window"))
        return;
    m.slidingWindow = boundedInt(c, "sliding_window", kConfig, 1, int64_t(1) << 24, std::nullopt);
    m.localRope = m.rope;
    for (LayerSpec& layer : m.layers)
        layer.sliding = true;
}

bool readSlidingLayerTypes(ModelConfig& m, object c) {
    auto types = json::field(c, "layer_types");
    if (!types)
        return false;
    const simdjson::dom::array a = json::layerList(*types, "layer_types", kConfig, m.numLayers);
    size_t i = 0;
    for (auto e : a) {
        std::string_view t;
        if (e.get_string().get(t) != simdjson::SUCCESS || (t != "sliding_attention" && t != "full_attention"))
            fail(kConfig, "layer_types", "holds an unknown layer type");
        m.layers[i++].sliding = t == "sliding_attention";
    }
    return true;
}

void readPartialRotary(ModelConfig& m, object c, double fallback) {
    auto params = json::objectField(c, "rope_parameters", kConfig);
    double fraction =
        json::numberField(c, "partial_rotary_factor", kConfig)
            .value_or(params ? json::numberField(*params, "partial_rotary_factor", kConfig).value_or(fallback)
                             : fallback);
    if (!(fraction > 0 && fraction <= 1))
        fail(kConfig, "partial_rotary_factor", "must be above 0 and at most 1");
    m.rotaryDim = int64_t(double(m.headDim) * fraction);
    if (m.rotaryDim < 2 || m.rotaryDim % 2 != 0)
        fail(kConfig, "partial_rotary_factor", "must leave an even number of rotated channels");
}

bool readLayerMixers(ModelConfig& m, object c,
                     std::initializer_list<std::pair<std::string_view, Mixer>> known) {
    auto types = json::field(c, "layer_types");
    if (!types)
        return false;
    const simdjson::dom::array a = json::layerList(*types, "layer_types", kConfig, m.numLayers);
    size_t i = 0;
    for (auto e : a) {
        std::string_view t;
        if (e.get_string().get(t) != simdjson::SUCCESS)
            fail(kConfig, "layer_types", "must list layer type names");
        bool found = false;
        for (const auto& [name, mixer] : known)
            if (t == name) {
                m.layers[i].mixer = mixer;
                found = true;
            }
        if (!found)
            fail(kConfig, "layer_types", "names the unknown layer type \"" + std::string(t) + "\"");
        ++i;
    }
    return true;
}

double readSoftcap(object c, std::string_view key, double fallback) {
    if (auto e = json::field(c, key); !e && c[key].error() == simdjson::SUCCESS)
        return 0; // null: none
    const double cap = json::numberField(c, key, kConfig).value_or(fallback);
    if (!(cap > 0 && cap < 1e6))
        fail(kConfig, key, "must be positive");
    return cap;
}

void useNestedPrefixes(ModelConfig& m) {
    m.weightPrefixes = {"language_model.model.", "model.language_model.", "model."};
}

} // namespace orvik::architectures
