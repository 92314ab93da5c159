/*
 * Completes a model's settings for architectures that need more than the common fields.
 * applyArchitectureSettings() picks one apply function by model type, and that function reads its
 * own fields from the config and writes mixers, tensor names, rotation and expert settings into
 * the shared ModelConfig. The common fields and the layer list must be filled in beforehand,
 * because the functions derive values from headDim, numLayers and rope and write into the layers
 * by index. Values that are out of range or inconsistent end in fail() with the field's name.
 */
#include "models/layer_config.h"

#include "models/json.h"

#include <cmath>

namespace orvik {

using json::boundedInt;
using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

// "layer_types": one name per layer, each mapped to a mixer; an unknown name fails naming it.
bool readLayerTypes(ModelConfig& m, object c,
                    std::initializer_list<std::pair<std::string_view, Mixer>> known) {
    auto types = json::field(c, "layer_types");
    // A missing field is no error: false tells the caller to work out the layer order from its own
    // older or simpler fields.
    if (!types)
        return false;
    simdjson::dom::array a;
    // The size check also protects the loop below, which writes m.layers[i] with no bound of its
    // own.
    if (types->get_array().get(a) != simdjson::SUCCESS || int64_t(a.size()) != m.numLayers)
        fail(kConfig, "layer_types", "must list one entry per layer");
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

void applyPartialRotary(ModelConfig& m, object c, double fallback) {
    auto params = json::objectField(c, "rope_parameters", kConfig);
    // The top-level field wins over the one in rope_parameters, and the caller's fallback applies
    // when neither is given.
    double fraction =
        json::numberField(c, "partial_rotary_factor", kConfig)
            .value_or(params ? json::numberField(*params, "partial_rotary_factor", kConfig).value_or(fallback)
                             : fallback);
    // Written as a negated range so that a NaN fails too.
    if (!(fraction > 0 && fraction <= 1))
        fail(kConfig, "partial_rotary_factor", "must be above 0 and at most 1");
    // The product is cut to a whole number: 128 channels at 0.25 leave 32, while 10 at 0.5 leave
    // 5, which is refused because rotation works on pairs of channels.
    m.rotaryDim = int64_t(double(m.headDim) * fraction);
    if (m.rotaryDim < 2 || m.rotaryDim % 2 != 0)
        fail(kConfig, "partial_rotary_factor", "must leave an even number of rotated channels");
}

void applyPhi3(ModelConfig& m, object c) {
    m.names.qkv = "self_attn.qkv_proj";
    m.names.gateUp = "mlp.gate_up_proj";
    applyPartialRotary(m, c, 1.0);
    if (json::field(c, "sliding_window")) {
        m.slidingWindow = boundedInt(c, "sliding_window", kConfig, 1, int64_t(1) << 24, std::nullopt);
        // Sliding layers rotate by localRope, so it takes a copy of the model's settings;
        // otherwise these layers would not follow the configured rope.
        m.localRope = m.rope;
        for (LayerSpec& layer : m.layers)
            layer.sliding = true;
    }
}

void applyMistral3(ModelConfig& m, object c) {
    m.weightPrefixes = {"language_model.model.", "model.language_model.", "model."};
    if (json::field(c, "sliding_window")) {
        m.slidingWindow = boundedInt(c, "sliding_window", kConfig, 1, int64_t(1) << 24, std::nullopt);
        m.localRope = m.rope;
        for (LayerSpec& layer : m.layers)
            layer.sliding = true;
    }
}

void applyLfm2(ModelConfig& m, object c) {
    m.names.inputNorm = "operator_norm";
    m.names.postAttentionNorm = "ffn_norm";
    m.names.o = "self_attn.out_proj";
    m.names.qNorm = "self_attn.q_layernorm";
    m.names.kNorm = "self_attn.k_layernorm";
    m.names.gate = "feed_forward.w1";
    m.names.up = "feed_forward.w3";
    m.names.down = "feed_forward.w2";
    m.names.finalNorm = "embedding_norm";
    m.qkNorm = true;
    if (auto eps = json::numberField(c, "norm_eps", kConfig)) {
        if (!(*eps > 0 && *eps < 1))
            fail(kConfig, "norm_eps", "must be between 0 and 1");
        m.rmsNormEps = *eps;
    }
    // tie_embedding decides when present. Without it, a given tie_word_embeddings keeps the value
    // m already holds, and with neither field the embeddings are tied.
    if (auto tie = json::boolField(c, "tie_embedding", kConfig))
        m.tieWordEmbeddings = *tie;
    else if (!json::field(c, "tie_word_embeddings"))
        m.tieWordEmbeddings = true;
    // The short name theta counts only when neither usual rope field is present, so it cannot
    // override them.
    if (!json::field(c, "rope_theta") && !json::field(c, "rope_parameters"))
        m.rope.theta = json::numberField(c, "theta", kConfig).value_or(1000000.0);

    // The feed-forward width as the reference model derives it from block_ff_dim.
    if (json::field(c, "block_ff_dim"))
        m.intermediateSize = boundedInt(c, "block_ff_dim", kConfig, 1, int64_t(1) << 20, std::nullopt);
    if (json::boolField(c, "block_auto_adjust_ff_dim", kConfig).value_or(true)) {
        // Two thirds of the width, optionally scaled, is rounded up to a multiple. For example,
        // 10000 gives 6666, and with a multiple of 256 that becomes 27 * 256 = 6912.
        int64_t ff = int64_t(2 * m.intermediateSize / 3);
        if (auto multiplier = json::numberField(c, "block_ffn_dim_multiplier", kConfig))
            ff = int64_t(*multiplier * double(ff));
        const int64_t multiple = boundedInt(c, "block_multiple_of", kConfig, 1, 65536, 256);
        m.intermediateSize = multiple * ((ff + multiple - 1) / multiple);
        // A tiny width can vanish in the integer division: 1 gives 2 / 3 = 0, which rounds up to 0
        // as well.
        if (m.intermediateSize < 1)
            fail(kConfig, "block_ff_dim", "leaves no feed-forward width");
    }

    m.shortConv.kernel = boundedInt(c, "conv_L_cache", kConfig, 1, 64, 3);
    m.shortConv.bias = json::boolField(c, "conv_bias", kConfig).value_or(false);
    if (!readLayerTypes(m, c, {{"conv", Mixer::shortConv}, {"full_attention", Mixer::attention}})) {
        // Older configs list the attention layers; every other layer is a convolution.
        auto list = json::field(c, "full_attn_idxs");
        // With neither form of layer list, every layer attends.
        if (!list) {
            for (LayerSpec& layer : m.layers)
                layer.mixer = Mixer::attention;
            return;
        }
        simdjson::dom::array a;
        if (list->get_array().get(a) != simdjson::SUCCESS)
            fail(kConfig, "full_attn_idxs", "must list layer indices");
        // All layers become convolutions first, then the listed ones are switched back, so the
        // order of the list and repeated indices make no difference.
        for (LayerSpec& layer : m.layers)
            layer.mixer = Mixer::shortConv;
        for (auto e : a) {
            int64_t i;
            if (e.get_int64().get(i) != simdjson::SUCCESS || i < 0 || i >= m.numLayers)
                fail(kConfig, "full_attn_idxs", "holds an index that is not a layer");
            m.layers[size_t(i)].mixer = Mixer::attention;
        }
    }
}

// The mixture-of-experts forms: a softmax router over the experts, a shared expert behind a
// sigmoid gate. qwen3_5_moe (and its text-only form) routes in every layer, qwen3_next as decoder_sparse_step
// and mlp_only_layers say.
void applyHybridExperts(ModelConfig& m, object c) {
    const int64_t count = json::intField(c, "num_experts", kConfig).value_or(0);
    // A config without experts stays dense. The two types named here go on regardless, so a
    // missing or zero count reaches the bounded read below, which is given no default.
    if (count <= 0 && m.modelType != "qwen3_5_moe" && m.modelType != "qwen3_5_moe_text")
        return;
    ExpertsConfig& e = m.experts;
    e.count = boundedInt(c, "num_experts", kConfig, 1, 4096, std::nullopt);
    // The upper bound is the count just read, so a token cannot be routed to more experts than
    // exist.
    e.perToken = boundedInt(c, "num_experts_per_tok", kConfig, 1, e.count, std::nullopt);
    e.intermediate = boundedInt(c, "moe_intermediate_size", kConfig, 1, int64_t(1) << 20, std::nullopt);
    e.sharedIntermediate = boundedInt(c, "shared_expert_intermediate_size", kConfig, 0, int64_t(1) << 20, 0);
    e.normalizeTopK = json::boolField(c, "norm_topk_prob", kConfig).value_or(true);
    e.scoring = ExpertsConfig::Scoring::softmax;
    std::vector<bool> dense(size_t(m.numLayers), false);
    int64_t step = 1;
    if (m.modelType == "qwen3_next") {
        step = boundedInt(c, "decoder_sparse_step", kConfig, 1, 1024, 1);
        if (auto only = json::field(c, "mlp_only_layers")) {
            simdjson::dom::array a;
            if (only->get_array().get(a) != simdjson::SUCCESS)
                fail(kConfig, "mlp_only_layers", "must list layer indices");
            for (auto entry : a) {
                int64_t i;
                if (entry.get_int64().get(i) != simdjson::SUCCESS || i < 0 || i >= m.numLayers)
                    fail(kConfig, "mlp_only_layers", "holds an index that is not a layer");
                dense[size_t(i)] = true;
            }
        }
    }
    // Layers are counted from one: a step of 2 routes layers 1, 3, 5 and so on by index. A layer
    // marked dense stays dense whatever the step says; with step 1 and no marks all layers route.
    for (int64_t i = 0; i < m.numLayers; ++i)
        m.layers[size_t(i)].experts = !dense[size_t(i)] && (i + 1) % step == 0;
}

void applyQwen3Next(ModelConfig& m, object c) {
    m.qkNorm = true;
    m.attentionOutputGate = true;
    if (!json::field(c, "rms_norm_eps"))
        m.rmsNormEps = 1e-6;
    applyPartialRotary(m, c, 0.25);
    m.weightPrefixes = {"language_model.model.", "model.language_model.", "model."};

    DeltaNetConfig& d = m.deltaNet;
    d.keyHeads = boundedInt(c, "linear_num_key_heads", kConfig, 1, 1024, 16);
    d.valueHeads = boundedInt(c, "linear_num_value_heads", kConfig, 1, 1024, 32);
    // Each key head serves a whole number of value heads, 2 with the defaults of 32 and 16. The
    // lower bound of 1 on keyHeads keeps the remainder defined.
    if (d.valueHeads % d.keyHeads != 0)
        fail(kConfig, "linear_num_value_heads", "is not a multiple of linear_num_key_heads");
    d.keyHeadDim = boundedInt(c, "linear_key_head_dim", kConfig, 1, 1024, 128);
    d.valueHeadDim = boundedInt(c, "linear_value_head_dim", kConfig, 1, 1024, 128);
    d.convKernel = boundedInt(c, "linear_conv_kernel_dim", kConfig, 1, 64, 4);
    d.fusedInput = m.modelType == "qwen3_next";

    if (!readLayerTypes(m, c,
                        {{"linear_attention", Mixer::gatedDeltaNet}, {"full_attention", Mixer::attention}})) {
        // Without a list, the last layer of each interval attends: an interval of 4 gives
        // attention at indices 3, 7, 11 and the delta net elsewhere.
        const int64_t interval = boundedInt(c, "full_attention_interval", kConfig, 1, 1024, 4);
        for (int64_t i = 0; i < m.numLayers; ++i)
            m.layers[size_t(i)].mixer = (i + 1) % interval == 0 ? Mixer::attention : Mixer::gatedDeltaNet;
    }

    applyHybridExperts(m, c);
}

// deepseek_v3 and glm4_moe_lite: multi-head latent attention in every layer.
void applyLatentAttention(ModelConfig& m, object c) {
    LatentAttentionConfig& a = m.latent;
    // When the field is absent queryRank keeps its default. LatentAttention takes a rank of zero
    // as a single direct query projection.
    if (json::field(c, "q_lora_rank"))
        a.queryRank = boundedInt(c, "q_lora_rank", kConfig, 1, 65536, std::nullopt);
    a.latentRank = boundedInt(c, "kv_lora_rank", kConfig, 1, 65536, std::nullopt);
    a.nopeDim = boundedInt(c, "qk_nope_head_dim", kConfig, 1, 1024, std::nullopt);
    a.ropeDim = boundedInt(c, "qk_rope_head_dim", kConfig, 2, 1024, std::nullopt);
    // The rotation takes channels in pairs, so an odd width would leave one without a partner.
    if (a.ropeDim % 2 != 0)
        fail(kConfig, "qk_rope_head_dim", "must be even");
    a.valueDim = boundedInt(c, "v_head_dim", kConfig, 1, 1024, std::nullopt);
    // deepseek_v3 keeps its own epsilon for the two inner norms; glm4_moe_lite uses the model's.
    a.queryNormEps = a.latentNormEps = m.modelType == "glm4_moe_lite" ? m.rmsNormEps : 1e-6;
    a.bias = json::boolField(c, "attention_bias", kConfig).value_or(false);
    // The general attention switches are cleared because the latent mixer takes its biases from
    // a.bias and has its own inner norms.
    m.qkvBias = m.outputBias = false;
    m.qkNorm = false;
    for (LayerSpec& layer : m.layers)
        layer.mixer = Mixer::latentAttention;

    // The scale grows with YaRN's stretch when the config names mscale_all_dim.
    double scale = 1.0 / std::sqrt(double(a.nopeDim + a.ropeDim));
    auto scaling = json::objectField(c, "rope_scaling", kConfig);
    if (scaling && m.rope.scaling != RopeConfig::Scaling::none) {
        const double all = json::numberField(*scaling, "mscale_all_dim", kConfig).value_or(0);
        if (all != 0 && m.rope.factor > 1) {
            // With a factor of 40 and mscale_all_dim of 1, s is about 1.369 and the scale grows by
            // about 1.874. A factor of 1 or less skips this, as its logarithm would not be
            // positive.
            const double s = 0.1 * all * std::log(m.rope.factor) + 1.0;
            scale *= s * s;
        }
    }
    m.attentionScale = scale;
}

} // namespace

void applyArchitectureSettings(ModelConfig& m, object c) {
    const std::string& t = m.modelType;
    if (t == "phi3")
        applyPhi3(m, c);
    else if (t == "mistral3")
        applyMistral3(m, c);
    else if (t == "lfm2")
        applyLfm2(m, c);
    else if (t == "qwen3_next" || t == "qwen3_5" || t == "qwen3_5_text" || t == "qwen3_5_moe" ||
             t == "qwen3_5_moe_text")
        applyQwen3Next(m, c);
    else if (t == "deepseek_v3" || t == "glm4_moe_lite")
        applyLatentAttention(m, c);
    // This runs after the branches because applyPhi3() may have narrowed the rotated width. There
    // is one factor per channel pair, and a rotaryDim of zero stands for the whole head: a headDim
    // of 96 then needs 48.
    if (m.rope.scaling == RopeConfig::Scaling::longrope) {
        const size_t half = size_t((m.rotaryDim ? m.rotaryDim : m.headDim) / 2);
        if (m.rope.shortFactors.size() != half)
            fail(kConfig, "rope_scaling.short_factor", "must hold " + std::to_string(half) + " factors");
    }
}

} // namespace orvik
