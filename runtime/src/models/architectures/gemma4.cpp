// Gemma 4 (gemma4 with its text model under "text_config" beside vision and audio towers,
// gemma4_text alone, gemma4_unified's text model under "text_config"): see models/gemma4.h for
// the decoder. Norms scale by w as stored; embeddings by sqrt(hidden); q_norm and k_norm per
// head and a weightless norm on the values; scores unscaled (1.0); a GeGLU block (tanh GELU)
// between four norms; a learned layer_scalar on each layer's output. Sliding layers ("layer_types",
// else five of every six, the last layer always full) attend to sliding_window positions with
// head_dim and num_key_value_heads; full layers take global_head_dim (512) and, with
// attention_k_eq_v, num_global_key_value_heads and their keys' projection as values.
// "rope_parameters" gives each kind its rope: "default" over the whole head, or "proportional",
// whose first partial_rotary_factor of the pairs (i, i + width / 2) turn at theta^(-2i / width);
// without it, sliding layers turn at 10^4 and full ones proportionally, a quarter, at 10^6.
// The last num_kv_shared_layers layers read the keys and values of the last earlier layer of
// their kind, twice as wide in their feed-forward with use_double_wide_mlp. gemma4 and
// gemma4_text add per-layer inputs of hidden_size_per_layer_input (256; 0 or null: none) and,
// with enable_moe_block, experts beside every layer's dense block, under a softmax over all
// num_experts, top_k_experts of them renormalised and scaled per expert, of
// moe_intermediate_size; gemma4_unified has neither. In the multimodal folders the image, video
// and audio tokens are embedded as pad_token_id. Logits soft-capped at
// final_logit_softcapping when set. The head is tied unless the folder has one. MLX names: the
// experts stacked as "experts.switch_glu.{gate,up,down}_proj", the router as "router.proj" with
// "router.scale" and "router.per_expert_scale".

#include "models/architectures/architecture.h"
#include "models/json.h"

#include <cmath>
#include <optional>

namespace orvik::architectures {

using json::boundedInt;
using json::fail;

namespace {

const std::string kConfig = "config.json";

// Each kind's rope from "rope_parameters", or the defaults without it.
void readGemma4Rope(ModelConfig& m, simdjson::dom::object c) {
    Gemma4Config& g = m.gemma4;
    auto params = json::objectField(c, "rope_parameters", kConfig);
    struct Kind {
        const char* name;
        bool sliding;
        RopeConfig& rope;
        double &fraction, &factor;
        double theta;
    };
    for (Kind kind : {Kind{"full_attention", false, m.rope, g.globalFraction, g.globalFactor, 1e6},
                      Kind{"sliding_attention", true, m.localRope, g.localFraction, g.localFactor, 1e4}}) {
        kind.rope = RopeConfig{};
        kind.rope.theta = kind.theta;
        kind.fraction = kind.sliding ? 1.0 : 0.25;
        kind.factor = 1.0;
        if (!params)
            continue;
        bool used = false;
        for (const LayerSpec& layer : m.layers)
            used = used || layer.sliding == kind.sliding;
        const std::string key = std::string("rope_parameters.") + kind.name;
        auto p = json::objectField(*params, kind.name, kConfig);
        if (!p) {
            if (used)
                fail(kConfig, key, "is missing");
            continue;
        }
        const std::string type = json::stringField(*p, "rope_type", kConfig).value_or("default");
        kind.rope.theta = json::numberField(*p, "rope_theta", kConfig).value_or(kind.theta);
        if (!(kind.rope.theta > 1))
            fail(kConfig, key + ".rope_theta", "must be above 1");
        if (type == "default") {
            kind.fraction = 1.0;
        } else if (type == "proportional") {
            kind.fraction = json::numberField(*p, "partial_rotary_factor", kConfig).value_or(1.0);
            kind.factor = json::numberField(*p, "factor", kConfig).value_or(1.0);
            if (!(kind.fraction > 0 && kind.fraction <= 1))
                fail(kConfig, key + ".partial_rotary_factor", "must be above 0 and at most 1");
            if (!(kind.factor >= 1 && kind.factor <= 1e6))
                fail(kConfig, key + ".factor", "must be between 1 and 10^6");
        } else {
            fail(kConfig, key + ".rope_type", "\"" + type + "\" is not supported");
        }
    }
}

void describeGemma4(ModelConfig& m, const ConfigSource& s, bool perLayerAndExperts) {
    CommonDefaults d;
    d.numKVHeads = 4;
    d.headDim = 256;
    d.normEps = 1e-6;
    d.tied = true;
    d.activation = "gelu_pytorch_tanh";
    readCommon(m, s, d);
    const simdjson::dom::object c = s.text;
    if (m.activation != Activation::geluTanh)
        fail(kConfig, "hidden_activation", "must be gelu_pytorch_tanh");
    if (json::stringField(c, "use_bidirectional_attention", kConfig).value_or("") == "all")
        fail(kConfig, "use_bidirectional_attention", "\"all\" is not supported");
    Gemma4Config& g = m.gemma4;
    g.enabled = true;
    m.qkNorm = true;
    m.sandwichNorms = true;
    m.embeddingMultiplier = std::sqrt(double(m.hiddenSize));
    m.attentionScale = 1.0;
    m.finalLogitSoftcap =
        json::field(c, "final_logit_softcapping") ? readSoftcap(c, "final_logit_softcapping", 30.0) : 0;
    m.slidingWindow =
        boundedInt(c, "sliding_window", kConfig, 1, int64_t(1) << 24, perLayerAndExperts ? 512 : 1024);
    if (!readSlidingLayerTypes(m, c))
        for (int64_t i = 0; i < m.numLayers; ++i)
            m.layers[size_t(i)].sliding = (i + 1) % 6 != 0;
    m.layers.back().sliding = false; // as transformers forces it

    // Full layers' heads.
    const int64_t globalHeadDim = boundedInt(c, "global_head_dim", kConfig, 2, 1024, 512);
    if (globalHeadDim % 2 != 0)
        fail(kConfig, "global_head_dim", "must be even");
    g.valuesAreKeys = json::boolField(c, "attention_k_eq_v", kConfig).value_or(false);
    const int64_t globalKVHeads =
        g.valuesAreKeys ? boundedInt(c, "num_global_key_value_heads", kConfig, 1, m.numHeads, m.numKVHeads)
                        : m.numKVHeads;
    if (m.numHeads % globalKVHeads != 0)
        fail(kConfig, "num_global_key_value_heads", "does not divide num_attention_heads");
    for (LayerSpec& layer : m.layers)
        if (!layer.sliding) {
            layer.headDim = globalHeadDim;
            layer.kvHeads = globalKVHeads;
        }
    readGemma4Rope(m, c);

    // Shared keys and values, which an earlier layer of the kind must compute.
    g.kvSharedLayers = boundedInt(c, "num_kv_shared_layers", kConfig, 0, m.numLayers - 1, 0);
    const int64_t firstShared = m.numLayers - g.kvSharedLayers;
    const bool doubleWide = json::boolField(c, "use_double_wide_mlp", kConfig).value_or(false);
    for (int64_t i = firstShared; i < m.numLayers; ++i) {
        bool found = false;
        for (int64_t j = 0; j < firstShared; ++j)
            found = found || m.layers[size_t(j)].sliding == m.layers[size_t(i)].sliding;
        if (!found)
            fail(kConfig, "num_kv_shared_layers",
                 "leaves a shared layer without an earlier layer of its kind");
        if (doubleWide)
            m.layers[size_t(i)].intermediate = 2 * m.intermediateSize;
    }

    g.padToken = boundedInt(c, "pad_token_id", kConfig, 0, m.vocabSize - 1, 0);
    // The multimodal models embed their image, video and audio placeholders as the pad token.
    if (s.nested)
        for (auto [key, fallback] : {std::pair{"image_token_id", 258880}, std::pair{"video_token_id", 258884},
                                     std::pair{"audio_token_id", 258881}})
            if (auto id = json::intField(s.root, key, kConfig).value_or(fallback);
                id >= 0 && id < m.vocabSize)
                g.placeholders.push_back(id);
    if (perLayerAndExperts) {
        // Per-layer inputs: on unless the config sets their width to 0 or null.
        const bool null =
            !json::field(c, "hidden_size_per_layer_input") && !c["hidden_size_per_layer_input"].error();
        g.perLayerHidden = null ? 0 : boundedInt(c, "hidden_size_per_layer_input", kConfig, 0, 65536, 256);
        if (g.perLayerHidden > 0) {
            g.perLayerVocab = boundedInt(c, "vocab_size_per_layer_input", kConfig, 1, m.vocabSize,
                                         std::min<int64_t>(262144, m.vocabSize));
            if (g.padToken >= g.perLayerVocab)
                fail(kConfig, "pad_token_id", "must lie within vocab_size_per_layer_input");
        }
        if (json::boolField(c, "enable_moe_block", kConfig).value_or(false)) {
            ExpertsConfig& e = m.experts;
            e.count = boundedInt(c, "num_experts", kConfig, 1, 4096, std::nullopt);
            e.perToken = boundedInt(c, "top_k_experts", kConfig, 1, e.count, std::nullopt);
            e.intermediate =
                boundedInt(c, "moe_intermediate_size", kConfig, 1, int64_t(1) << 20, std::nullopt);
            e.scoring = ExpertsConfig::Scoring::softmax;
            e.normalizeTopK = true;
            e.normalizeEpsilon = 0;
            e.activation = Activation::geluTanh;
            for (LayerSpec& layer : m.layers)
                layer.experts = true;
        }
    }
    useNestedPrefixes(m);
}

} // namespace

void gemma4(ModelConfig& m, const ConfigSource& s) {
    describeGemma4(m, s, true);
}

void gemma4Unified(ModelConfig& m, const ConfigSource& s) {
    describeGemma4(m, s, false);
}

} // namespace orvik::architectures
