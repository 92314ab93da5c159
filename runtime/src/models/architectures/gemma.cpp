// Gemma: norms scale by (1 + w), embeddings are multiplied by sqrt(hidden), a GeGLU block (tanh
// GELU), heads of 256 and a tied head. MLX names are Llama's (see llama.cpp).
// Gemma 2 adds the four norms per layer of Gemma 3 below (without q_norm and k_norm), scores
// soft-capped at attn_logit_softcapping and logits at final_logit_softcapping, queries scaled by
// query_pre_attn_scalar^-0.5, and sliding layers ("layer_types", else every even layer) over
// the same rope.
// Gemma 3 (gemma3 with its text model under "text_config" beside a vision tower, gemma3_text
// alone). Norms scale by (1 + w); embeddings are multiplied by sqrt(hidden); each layer has four
// RMS norms: input_layernorm, post_attention_layernorm (on attention's output, before the residual
// add), pre_feedforward_layernorm and post_feedforward_layernorm (around the GeGLU block, tanh
// GELU); per-head q_norm and k_norm. Queries scale by query_pre_attn_scalar^-0.5. Sliding layers
// attend to sliding_window positions with rope_local_base_freq; the others use rope_theta (and
// its scaling). The head is tied. Defaults are the 1B model's.

#include "core/checked_json.h"
#include "models/architectures/architecture.h"
#include "models/json.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace orvik::architectures {

using json::boundedInt;
using json::fail;

namespace {

CommonDefaults gemmaDefaults() {
    CommonDefaults d;
    d.headDim = 256;
    d.normEps = 1e-6;
    d.tied = true;
    d.activation = "gelu_pytorch_tanh";
    return d;
}

void scaleQueries(ModelConfig& m, simdjson::dom::object c) {
    const double scalar =
        json::numberField(c, "query_pre_attn_scalar", "config.json").value_or(double(m.headDim));
    if (!(scalar > 0))
        fail("config.json", "query_pre_attn_scalar", "must be positive");
    m.attentionScale = 1.0 / std::sqrt(scalar);
}

} // namespace

void gemma(ModelConfig& m, const ConfigSource& s) {
    readCommon(m, s, gemmaDefaults());
    m.plusOneNorm = true;
    m.embeddingMultiplier = std::sqrt(double(m.hiddenSize));
}

void gemma2(ModelConfig& m, const ConfigSource& s) {
    readCommon(m, s, gemmaDefaults());
    const simdjson::dom::object c = s.text;
    m.plusOneNorm = true;
    m.embeddingMultiplier = std::sqrt(double(m.hiddenSize));
    m.sandwichNorms = true;
    scaleQueries(m, c);
    m.attentionSoftcap = readSoftcap(c, "attn_logit_softcapping", 50.0);
    m.finalLogitSoftcap = readSoftcap(c, "final_logit_softcapping", 30.0);
    m.slidingWindow = boundedInt(c, "sliding_window", "config.json", 1, int64_t(1) << 24, 4096);
    m.localRope = m.rope;
    if (!readSlidingLayerTypes(m, c))
        for (int64_t i = 0; i < m.numLayers; ++i)
            m.layers[size_t(i)].sliding = i % 2 == 0;
}

void gemma3(ModelConfig& m, const ConfigSource& s) {
    CommonDefaults d;
    d.vocabSize = 262208;
    d.hiddenSize = 2304;
    d.intermediateSize = 9216;
    d.numLayers = 26;
    d.numHeads = 8;
    d.numKVHeads = 4;
    d.headDim = 256;
    d.normEps = 1e-6;
    d.ropeTheta = 1000000.0;
    d.tied = true;
    d.activation = "gelu_pytorch_tanh";
    readCommon(m, s, d);
    const simdjson::dom::object c = s.text;
    const std::string config = "config.json";
    m.qkNorm = true;
    m.plusOneNorm = true;
    m.embeddingMultiplier = std::sqrt(double(m.hiddenSize));
    m.sandwichNorms = true;
    scaleQueries(m, c);
    m.slidingWindow = boundedInt(c, "sliding_window", config, 1, int64_t(1) << 24, 4096);
    m.localRope.theta = json::numberField(c, "rope_local_base_freq", config).value_or(10000.0);
    if (!(m.localRope.theta > 0))
        fail(config, "rope_local_base_freq", "must be positive");
    if (!readSlidingLayerTypes(m, c)) {
        const int64_t pattern = boundedInt(c, "sliding_window_pattern", config, 1, 1024, 6);
        for (int64_t i = 0; i < m.numLayers; ++i)
            m.layers[size_t(i)].sliding = (i + 1) % pattern != 0;
    }
    useNestedPrefixes(m);
}

} // namespace orvik::architectures

namespace orvik::architectures {

namespace {

// A number or a list of one number per layer under `key`, each within [low, high].
std::vector<double> numberPerLayer(simdjson::dom::object c, std::string_view key, int64_t layers, double low,
                                   double high, std::optional<double> fallback) {
    const std::string config = "config.json";
    auto value = json::field(c, key);
    if (!value) {
        if (!fallback)
            fail(config, key, "is missing");
        return std::vector<double>(size_t(layers), *fallback);
    }
    std::vector<double> out;
    if (value->is_array()) {
        for (auto e : json::layerList(*value, key, config, layers)) {
            const checked::Read<double> number = checked::asNumber(e);
            if (number.problem)
                fail(config, key, "must list numbers");
            out.push_back(number.value);
        }
    } else {
        out.assign(size_t(layers), json::numberField(c, key, config).value_or(0));
    }
    for (double d : out)
        if (!(d >= low && d <= high))
            fail(config, key, "is out of range");
    return out;
}

} // namespace

// Gemma 3n (gemma3n; its text model under "text_config"): see models/altup.h for the decoder.
// Norms scale by w as stored (not 1 + w); embeddings by sqrt(hidden), the per-layer ones by
// sqrt(hidden_size_per_layer_input); q_norm and k_norm per head and a weightless norm on the
// values; scores unscaled (1.0); sliding layers ("layer_types", else four of every five) attend
// to sliding_window positions at rope_local_base_freq, the others at rope_theta; intermediate_size
// one width or one per layer; logits soft-capped at final_logit_softcapping (30); a tied head.
void gemma3n(ModelConfig& m, const ConfigSource& s) {
    CommonDefaults d;
    d.headDim = 256;
    d.normEps = 1e-6;
    d.ropeTheta = 1000000.0;
    d.tied = true;
    d.activation = "gelu_pytorch_tanh";
    d.perLayerIntermediate = true;
    readCommon(m, s, d);
    const simdjson::dom::object c = s.text;
    const std::string config = "config.json";
    if (m.activation != Activation::geluTanh)
        fail(config, "hidden_activation", "must be gelu_pytorch_tanh");
    const auto widths =
        numberPerLayer(c, "intermediate_size", m.numLayers, 1, double(int64_t(1) << 20), std::nullopt);
    m.intermediateSize = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (widths[i] != std::floor(widths[i]))
            fail(config, "intermediate_size", "must be whole numbers");
        m.layers[i].intermediate = int64_t(widths[i]);
        m.intermediateSize = std::max(m.intermediateSize, m.layers[i].intermediate);
    }
    m.qkNorm = true;
    m.sandwichNorms = true;
    m.embeddingMultiplier = std::sqrt(double(m.hiddenSize));
    m.attentionScale = 1.0;
    m.finalLogitSoftcap = readSoftcap(c, "final_logit_softcapping", 30.0);
    m.slidingWindow = boundedInt(c, "sliding_window", config, 1, int64_t(1) << 24, 512);
    m.localRope.theta = json::numberField(c, "rope_local_base_freq", config).value_or(10000.0);
    if (auto params = json::objectField(c, "rope_parameters", config)) {
        // The per-kind form: {"full_attention": {...}, "sliding_attention": {...}}.
        for (auto [kind, rope] :
             {std::pair{"full_attention", &m.rope}, std::pair{"sliding_attention", &m.localRope}})
            if (auto p = json::objectField(*params, kind, config))
                rope->theta = json::numberField(*p, "rope_theta", config).value_or(rope->theta);
    }
    if (!(m.localRope.theta > 0) || !(m.rope.theta > 0))
        fail(config, "rope_local_base_freq", "must be positive");
    if (!readSlidingLayerTypes(m, c))
        for (int64_t i = 0; i < m.numLayers; ++i)
            m.layers[size_t(i)].sliding = (i + 1) % 5 != 0;

    AltUpConfig& a = m.altUp;
    a.inputs = boundedInt(c, "altup_num_inputs", config, 2, 16, 4);
    a.activeIndex = boundedInt(c, "altup_active_idx", config, 0, a.inputs - 1, 0);
    a.correctScale = json::boolField(c, "altup_correct_scale", config).value_or(true);
    a.coefficientClip = json::numberField(c, "altup_coef_clip", config).value_or(120.0);
    a.laurelRank = boundedInt(c, "laurel_rank", config, 1, 65536, 64);
    a.perLayerHidden = boundedInt(c, "hidden_size_per_layer_input", config, 1, 65536, 256);
    a.perLayerVocab = boundedInt(c, "vocab_size_per_layer_input", config, 1, m.vocabSize,
                                 std::min<int64_t>(262144, m.vocabSize));
    a.kvSharedLayers =
        boundedInt(c, "num_kv_shared_layers", config, 0, m.numLayers - 1, 15 < m.numLayers ? 15 : 0);
    // transformers' default: the first 10 layers at 0.95 in models of more, else none.
    a.sparsity = numberPerLayer(c, "activation_sparsity_pattern", m.numLayers, 0, 0.999, 0.0);
    if (!json::field(c, "activation_sparsity_pattern") && m.numLayers > 10)
        for (int64_t i = 0; i < 10; ++i)
            a.sparsity[size_t(i)] = 0.95;
    // Shared layers read an earlier layer of their kind, which must exist.
    const int64_t firstShared = m.numLayers - a.kvSharedLayers;
    for (int64_t i = firstShared; i < m.numLayers && a.kvSharedLayers > 0; ++i) {
        bool found = false;
        for (int64_t j = 0; j < firstShared; ++j)
            found = found || m.layers[size_t(j)].sliding == m.layers[size_t(i)].sliding;
        if (!found)
            fail(config, "num_kv_shared_layers",
                 "leaves a shared layer without an earlier layer of its kind");
    }
    useNestedPrefixes(m);
}

} // namespace orvik::architectures
