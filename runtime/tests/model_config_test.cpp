/*
 * Feeds small JSON configs of many model families to parseModelConfig and checks either the
 * settings that come out or the text of the error that refuses them. Two helpers build a complete,
 * valid config and lay a test's changes over it, so a case states just the field it is about.
 * Another helper turns a refusal into its message, in which tables of bad configs look for the
 * file name and the offending field. The remaining tests compare parsed fields with values given
 * in the config, derived from it or filled in as the family's defaults, and a few go on to the
 * rotary frequencies computed from them.
 */
#include "models/config.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <orvik/model_container.h>
#include <simdjson.h>

using namespace orvik;

namespace {

// A llama config with some fields replaced or added: "key": value pairs, JSON syntax.
std::string llama(const std::string& changes) {
    // These values agree with each other, so a failure comes from the change alone: 64 over 4
    // heads gives heads of 16, and 2 key/value heads divide the 4. Expected values in the tests
    // below rest on these numbers, so changing one here shifts them.
    std::map<std::string, std::string> fields = {
        {"model_type", "\"llama\""},  {"vocab_size", "128"},           {"hidden_size", "64"},
        {"intermediate_size", "128"}, {"num_hidden_layers", "2"},      {"num_attention_heads", "4"},
        {"num_key_value_heads", "2"}, {"rms_norm_eps", "1e-5"},        {"rope_theta", "500000.0"},
        {"eos_token_id", "[1, 2]"},   {"tie_word_embeddings", "false"}};
    // Has to outlive the loop below, because the keys and values it yields point into the parser's
    // own document.
    simdjson::dom::parser parser;
    simdjson::padded_string text("{" + changes + "}");
    // A change replaces a base field of the same name or adds a new one. Minifying turns each
    // value back into JSON text, so null, lists and nested objects pass through whole. Changes
    // that are not valid JSON throw here, before the config parser is reached.
    for (auto [key, value] : parser.parse(text).get_object())
        fields[std::string(key)] = simdjson::minify(value);
    std::string json = "{";
    // The size is 1 while only the brace is there, so the first field gets no comma before it.
    for (const auto& [key, value] : fields)
        json += (json.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    return json + "}";
}

// Catches just ModelError, so an exception of another type escapes and fails the test that called.
// When the config is accepted, the text returned contains neither the file name nor a field name,
// and the caller's search fails with it on show.
std::string failure(const std::string& type, const std::string& json) {
    try {
        parseModelConfig(type, json);
    } catch (const ModelError& e) {
        return e.what();
    }
    return "no failure";
}

TEST(ModelConfig, BadValuesFailNamingTheFileAndField) {
    struct Case {
        std::string json, field;
    };
    // Neither 3 nor 8 key/value heads divide the 4 heads. Most entries start from the valid base;
    // the one without vocab_size is written out by hand, because the helper would put the field
    // back.
    const Case cases[] = {
        {llama(R"("num_attention_heads": 0)"), "num_attention_heads"},
        {llama(R"("num_key_value_heads": 3)"), "num_key_value_heads"},
        {llama(R"("num_key_value_heads": 8)"), "num_key_value_heads"},
        {llama(R"("hidden_size": 1000000000)"), "hidden_size"},
        {llama(R"("vocab_size": -1)"), "vocab_size"},
        {llama(R"("num_hidden_layers": 100000)"), "num_hidden_layers"},
        {llama(R"("max_position_embeddings": 1000000000000)"), "max_position_embeddings"},
        {llama(R"("head_dim": 15)"), "head_dim"},
        {llama(R"("rms_norm_eps": "small")"), "rms_norm_eps"},
        {llama(R"("rope_theta": -1)"), "rope_theta"},
        {llama(R"("rope_scaling": {"rope_type": "dynamic", "factor": 4})"), "rope_type"},
        {llama(R"("rope_scaling": {"rope_type": "yarn", "factor": 4, "beta_fast": -1})"), "rope_scaling"},
        {llama(R"("rope_scaling": {"rope_type": "linear", "factor": 1e9})"), "factor"},
        {llama(R"("hidden_act": "relu2")"), "hidden_act"},
        {llama(R"("quantization": {"group_size": 64, "bits": 7})"), "bits"},
        {llama(R"("quantization": {"group_size": 48, "bits": 4})"), "group_size"},
        {llama(R"("eos_token_id": "two")"), "eos_token_id"},
        {R"({"model_type": "llama", "hidden_size": 64})", "vocab_size"},
        {llama(R"("num_hidden_layers": 1.5)"), "num_hidden_layers"},
    };
    // The field is looked for as a substring, so the wording around it may change freely.
    for (const auto& c : cases) {
        const std::string text = failure("llama", c.json);
        EXPECT_NE(text.find("config.json"), std::string::npos) << text;
        EXPECT_NE(text.find(c.field), std::string::npos) << c.json << " -> " << text;
        // Oversized values, such as a hidden size of 1000000000, must be refused as bad fields
        // before anything tries to allocate by them.
        EXPECT_EQ(text.find("memory"), std::string::npos) << text;
    }
    // Given directly and not through llama(), whose own parser would throw on this text first.
    EXPECT_NE(failure("llama", "{not json").find("config.json is not valid JSON"), std::string::npos);
}

TEST(ModelConfig, FamilySettingsFailNamingTheField) {
    struct Case {
        std::string type, json, field;
    };
    // Several entries are wrong only against the base's two layers: a layer_types list of one, an
    // intermediate_size list of three, a sliding layer numbered 2. Others clash with a second
    // field, such as 5 experts chosen from 4, or a pad token of 100 in a per-layer vocabulary of
    // 64. Nested settings are expected by their dotted path. Lille's n_kv_heads of 3 is reported
    // under the common name num_key_value_heads.
    const Case cases[] = {
        {"gemma2", llama(R"("attn_logit_softcapping": -1)"), "attn_logit_softcapping"},
        {"gemma2", llama(R"("query_pre_attn_scalar": 0)"), "query_pre_attn_scalar"},
        {"gemma2", llama(R"("layer_types": ["sliding_attention"])"), "layer_types"},
        {"phi", llama(R"("partial_rotary_factor": 0)"), "partial_rotary_factor"},
        {"phi", llama(R"("qk_layernorm": true)"), "qk_layernorm"},
        {"phi", llama(R"("layer_norm_eps": 2)"), "layer_norm_eps"},
        {"starcoder2", llama(R"("norm_epsilon": 0)"), "norm_epsilon"},
        {"starcoder2", llama(R"("sliding_window": 0)"), "sliding_window"},
        {"cohere", llama(R"("use_qk_norm": true)"), "use_qk_norm"},
        {"cohere", llama(R"("logit_scale": 0)"), "logit_scale"},
        {"granite", llama(R"("logits_scaling": 0)"), "logits_scaling"},
        {"granite", llama(R"("residual_multiplier": -1)"), "residual_multiplier"},
        {"olmo3", llama(R"("layer_types": ["full_attention", "windowed"])"), "layer_types"},
        {"nanochat", llama(R"("final_logit_softcapping": -1)"), "final_logit_softcapping"},
        {"nanochat", llama(R"("hidden_act": "relu3")"), "hidden_act"},
        {"lille-130m", R"({"n_head": 4, "n_layer": 2, "vocab_size": 64})", "n_embd"},
        {"lille-130m", R"({"n_embd": 64, "n_layer": 2, "vocab_size": 64})", "n_head"},
        {"lille-130m", R"({"n_embd": 64, "n_head": 4, "n_layer": 2, "vocab_size": 64, "layer_norm_eps": 0})",
         "layer_norm_eps"},
        {"lille-130m", R"({"n_embd": 64, "n_head": 4, "n_kv_heads": 3, "n_layer": 2, "vocab_size": 64})",
         "num_key_value_heads"},
        {"openelm", R"({"model_dim": 64, "num_transformer_layers": 2, "head_dim": 16, "vocab_size": 64})",
         "num_query_heads"},
        {"openelm", R"({"num_transformer_layers": 2, "head_dim": 16, "vocab_size": 64})", "model_dim"},
        {"bitnet",
         llama(R"("quantization_config": {"quant_method": "bitnet", "linear_class": "bitlinear2"})"),
         "quantization_config.linear_class"},
        {"internlm2", llama(R"("bias": "yes")"), "bias"},
        {"internlm2", llama(R"("rope_scaling": {"type": "yarn", "factor": 2, "beta_fast": -1})"),
         "rope_scaling"},
        {"glm4", llama(R"("partial_rotary_factor": 0)"), "partial_rotary_factor"},
        {"exaone4", llama(R"("sliding_window_pattern": "LLLG")"), "sliding_window_pattern"},
        {"exaone4", llama(R"("sliding_window": 0)"), "sliding_window"},
        {"exaone4", llama(R"("layer_types": ["sliding_attention"])"), "layer_types"},
        {"ernie4_5", llama(R"("use_bias": 1)"), "use_bias"},
        {"minicpm", llama(R"("scale_emb": 0)"), "scale_emb"},
        {"minicpm", llama(R"("dim_model_base": -256)"), "dim_model_base"},
        {"minicpm", llama(R"("num_experts": 8)"), "num_experts"},
        {"apertus", llama(R"("hidden_act": "relu2")"), "hidden_act"},
        {"gemma3n", llama(R"("intermediate_size": [128, 128, 128])"), "intermediate_size"},
        {"gemma3n", llama(R"("intermediate_size": null)"), "intermediate_size"},
        {"gemma3n", llama(R"("activation_sparsity_pattern": [0.95])"), "activation_sparsity_pattern"},
        {"gemma3n", llama(R"("activation_sparsity_pattern": [1.5, 0])"), "activation_sparsity_pattern"},
        {"gemma3n",
         llama(R"("layer_types": ["sliding_attention", "full_attention"], "num_kv_shared_layers": 1)"),
         "num_kv_shared_layers"},
        {"gemma3n", llama(R"("hidden_activation": "silu")"), "hidden_activation"},
        {"gemma4", llama(R"("hidden_activation": "silu")"), "hidden_activation"},
        {"gemma4", llama(R"("use_bidirectional_attention": "all")"), "use_bidirectional_attention"},
        {"gemma4", llama(R"("global_head_dim": 33)"), "global_head_dim"},
        {"gemma4", llama(R"("attention_k_eq_v": true, "num_global_key_value_heads": 3)"),
         "num_global_key_value_heads"},
        {"gemma4", llama(R"("rope_parameters": {"full_attention": {"rope_type": "proportional"}})"),
         "rope_parameters.sliding_attention"},
        {"gemma4",
         llama(R"("rope_parameters": {"full_attention": {"rope_type": "yarn"}, "sliding_attention": {}})"),
         "rope_parameters.full_attention.rope_type"},
        {"gemma4_text",
         llama(
             R"("rope_parameters": {"full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0},
                   "sliding_attention": {}})"),
         "rope_parameters.full_attention.partial_rotary_factor"},
        {"gemma4_unified", llama(R"("num_kv_shared_layers": 1)"), "num_kv_shared_layers"},
        {"gemma4", llama(R"("enable_moe_block": true, "num_experts": 4, "moe_intermediate_size": 32)"),
         "top_k_experts"},
        {"gemma4",
         llama(
             R"("enable_moe_block": true, "num_experts": 4, "top_k_experts": 5, "moe_intermediate_size": 32)"),
         "top_k_experts"},
        {"gemma4_text", llama(R"("vocab_size_per_layer_input": 1000)"), "vocab_size_per_layer_input"},
        {"gemma4_text", llama(R"("vocab_size_per_layer_input": 64, "pad_token_id": 100)"), "pad_token_id"},
        {"baichuan_m1", llama(R"("conv_window": 2)"), "sliding_window_layers"},
        {"baichuan_m1", llama(R"("sliding_window_layers": [], "conv_window": null)"), "conv_window"},
        {"baichuan_m1", llama(R"("sliding_window_layers": [], "conv_window": 3)"), "conv_window"},
        {"baichuan_m1", llama(R"("sliding_window_layers": [1], "conv_window": 2)"), "sliding_window"},
        {"baichuan_m1", llama(R"("sliding_window_layers": [2], "conv_window": 2, "sliding_window": 8)"),
         "sliding_window_layers"},
        {"baichuan_m1", llama(R"("sliding_window_layers": [1], "conv_window": 2, "sliding_window": 8,
                  "num_swa_attention_heads": 3)"),
         "num_swa_attention_heads"},
    };
    // The type goes into each failure message, because the same field is tested for several
    // families and would not tell which one broke.
    for (const auto& c : cases) {
        const std::string text = failure(c.type, c.json);
        EXPECT_NE(text.find("config.json"), std::string::npos) << c.type << ": " << text;
        EXPECT_NE(text.find(c.field), std::string::npos) << c.type << ": " << c.json << " -> " << text;
    }
    // A config without a size every type needs names it.
    for (const char* type :
         {"gemma",   "gemma2",      "phi",      "starcoder2",  "cohere",        "granite",
          "olmo2",   "olmo3",       "nanochat", "bitnet",      "acereason",     "internlm2",
          "glm4",    "exaone4",     "ernie4_5", "minicpm",     "mimo",          "apertus",
          "gemma3n", "baichuan_m1", "gemma4",   "gemma4_text", "gemma4_unified"})
        EXPECT_NE(failure(type, R"({"vocab_size": 64})").find("hidden_size"), std::string::npos) << type;
}

TEST(ModelConfig, ExpertSettingsFailNamingTheField) {
    struct Case {
        std::string type, json, field;
    };
    // Ends in a comma so that a further field can be appended. Used alone it would leave a
    // trailing comma, which llama() cannot parse.
    const std::string mixtral = R"("num_local_experts": 8, "num_experts_per_tok": 2, )";
    // The same kind of prefix for the grouped router: 8 experts, 2 chosen, so that a case adds
    // just the setting under test.
    const std::string grouped =
        R"("n_routed_experts": 8, "num_experts_per_tok": 2, "moe_intermediate_size": 32, )";
    // With 8 experts, 3 groups do not divide them evenly, and 3 groups cannot be picked from 2.
    // PhiMoE refuses 3 experts per token though it has 8, and a head_dim of 32 where 64 over 4
    // heads is 16. The first lfm2_moe entry has two faults, a missing width and 9 dense layers out
    // of 2, and pins down that the width is reported.
    const Case cases[] = {
        {"mixtral", llama(R"("num_experts_per_tok": 2)"), "num_local_experts"},
        {"mixtral", llama(R"("num_local_experts": 8, "num_experts_per_tok": 9)"), "num_experts_per_tok"},
        {"phimoe", llama(R"("num_local_experts": 8, "num_experts_per_tok": 3)"), "num_experts_per_tok"},
        {"phimoe", llama(mixtral + R"("router_jitter_noise": -1)"), "router_jitter_noise"},
        {"phimoe", llama(mixtral + R"("head_dim": 32)"), "head_dim"},
        {"olmoe", llama(R"("num_experts_per_tok": 2)"), "num_experts"},
        {"olmoe", llama(R"("num_experts": 8, "num_experts_per_tok": 2, "clip_qkv": 0)"), "clip_qkv"},
        {"glm4_moe", llama(grouped + R"("n_group": 3)"), "n_group"},
        {"glm4_moe", llama(grouped + R"("n_group": 2, "topk_group": 3)"), "topk_group"},
        {"glm4_moe", llama(grouped + R"("partial_rotary_factor": 0)"), "partial_rotary_factor"},
        {"lfm2_moe", llama(R"("num_experts": 4, "num_experts_per_tok": 2, "num_dense_layers": 9)"),
         "moe_intermediate_size"},
        {"lfm2_moe",
         llama(
             R"("num_experts": 4, "num_experts_per_tok": 2, "moe_intermediate_size": 8, "num_dense_layers": 9)"),
         "num_dense_layers"},
        {"bailing_moe", llama(R"("num_experts": 8, "num_experts_per_tok": 2, "moe_intermediate_size": 8,
                                 "score_function": "tanh")"),
         "score_function"},
        {"bailing_moe", llama(R"("num_experts": 8, "num_experts_per_tok": 2, "moe_intermediate_size": 8,
                                 "use_bias": true)"),
         "use_bias"},
        {"bailing_moe", llama(R"("num_experts": 8, "num_experts_per_tok": 2, "moe_intermediate_size": 8,
                                 "n_group": 4, "topk_group": 5)"),
         "topk_group"},
        {"afmoe", llama(R"("route_scale": 0)"), "route_scale"},
        {"afmoe", llama(R"("num_dense_layers": 3)"), "num_dense_layers"},
        {"afmoe", llama(R"("num_experts": 4, "num_experts_per_tok": 6)"), "num_experts_per_tok"},
    };
    for (const auto& c : cases) {
        const std::string text = failure(c.type, c.json);
        EXPECT_NE(text.find("config.json"), std::string::npos) << c.type << ": " << text;
        EXPECT_NE(text.find(c.field), std::string::npos) << c.type << ": " << c.json << " -> " << text;
    }
}

TEST(ModelConfig, ExpertFamiliesRouteAsTheirModelsDefine) {
    using Scoring = ExpertsConfig::Scoring;
    // Mixtral has no width field for its experts here, so they take the base's intermediate_size,
    // 128.
    const auto mixtral =
        parseModelConfig("mixtral", llama(R"("num_local_experts": 8, "num_experts_per_tok": 2)"));
    EXPECT_EQ(mixtral.expertsLayout.block, "block_sparse_moe");
    EXPECT_EQ(mixtral.experts.intermediate, 128);
    EXPECT_TRUE(mixtral.experts.normalizeTopK);
    EXPECT_TRUE(mixtral.layers[0].experts && mixtral.layers[1].experts);

    // The jitter noise of 0.01 is accepted; the table above shows a negative one refused.
    const auto phimoe = parseModelConfig(
        "phimoe", llama(R"("num_local_experts": 16, "num_experts_per_tok": 2, "router_jitter_noise": 0.01)"));
    EXPECT_EQ(phimoe.experts.scoring, Scoring::sparseMixer);
    EXPECT_EQ(phimoe.norm, NormKind::layer);
    EXPECT_TRUE(phimoe.normBias);
    EXPECT_FALSE(phimoe.headBias);

    const auto olmoe = parseModelConfig("olmoe", llama(R"("num_experts": 64, "num_experts_per_tok": 8)"));
    // Without a setting in the config, the chosen experts' weights are left as they are, where
    // Mixtral's are scaled to sum to one.
    EXPECT_FALSE(olmoe.experts.normalizeTopK);
    EXPECT_TRUE(olmoe.qkNorm && olmoe.qkNormAcrossHeads);
    // Zero stands for no clipping and comes from leaving clip_qkv out. Writing clip_qkv as 0 in
    // the config is an error, as the table above shows.
    EXPECT_EQ(olmoe.qkvClip, 0);

    const auto glm = parseModelConfig(
        "glm4_moe", llama(R"("n_routed_experts": 8, "num_experts_per_tok": 2, "moe_intermediate_size": 32,
                             "n_shared_experts": 1, "first_k_dense_replace": 1, "attention_bias": true,
                             "head_dim": 32, "num_hidden_layers": 3)"));
    EXPECT_EQ(glm.experts.scoring, Scoring::sigmoid);
    // One shared expert of width 32; several would be fused into one of their summed width, as the
    // Ling case below shows.
    EXPECT_EQ(glm.experts.sharedIntermediate, 32);
    // first_k_dense_replace is a count from the front: with 1, layer 0 stays dense and layers 1
    // and 2 route.
    EXPECT_FALSE(glm.layers[0].experts);
    EXPECT_TRUE(glm.layers[1].experts && glm.layers[2].experts);
    // Half of the head width of 32, since partial_rotary_factor is absent and this family's
    // default is not the whole head.
    EXPECT_EQ(glm.rotaryDim, 16);
    // attention_bias puts a bias on the query, key and value projections, yet the output
    // projection stays without one.
    EXPECT_TRUE(glm.qkvBias);
    EXPECT_FALSE(glm.outputBias);
    EXPECT_FALSE(glm.interleavedRope);

    const auto lfm = parseModelConfig(
        "lfm2_moe", llama(R"("num_experts": 4, "num_experts_per_tok": 2, "moe_intermediate_size": 8,
                             "num_dense_layers": 1, "routed_scaling_factor": 2.0)"));
    EXPECT_EQ(lfm.expertsLayout.block, "feed_forward");
    EXPECT_EQ(lfm.expertsLayout.correctionBias, "expert_bias");
    EXPECT_EQ(lfm.intermediateSize, 128); // as given, not derived from block_ff_dim
    // num_dense_layers counts from the front as well, so layer 0 is dense and layer 1 is the first
    // that routes.
    EXPECT_FALSE(lfm.layers[0].experts);
    EXPECT_TRUE(lfm.layers[1].experts);
    EXPECT_EQ(lfm.experts.routedScaling, 2.0);

    // Ling's first release: a softmax over all, renormalised only when several are chosen.
    const auto ling = parseModelConfig(
        "bailing_moe", llama(R"("num_experts": 8, "num_experts_per_tok": 1, "moe_intermediate_size": 8,
                                "norm_topk_prob": true, "num_shared_experts": 2, "head_dim": 8)"));
    EXPECT_EQ(ling.experts.scoring, Scoring::softmax);
    // norm_topk_prob is true in the config, but with one expert per token it must not take effect:
    // dividing the single weight by itself would turn it into 1.
    EXPECT_FALSE(ling.experts.normalizeTopK);
    // Two shared experts of width 8 become one of 16.
    EXPECT_EQ(ling.experts.sharedIntermediate, 16);
    // The head_dim of 8 in the config is passed over; the width is 64 over 4 heads.
    EXPECT_EQ(ling.headDim, 16);
    EXPECT_EQ(ling.names.embedding, "word_embeddings");
    // An empty name means there is no correction bias tensor for the router.
    EXPECT_TRUE(ling.expertsLayout.correctionBias.empty());

    const auto trinity = parseModelConfig("afmoe", llama(R"("num_hidden_layers": 8, "head_dim": 16)"));
    // Layers 3 and 7 attend to the whole context and do without rotary positions; the others slide
    // and have them. With no num_dense_layers given, just layer 0 is dense.
    for (int64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(trinity.layers[size_t(i)].sliding, i % 4 != 3) << i;
        EXPECT_EQ(trinity.layers[size_t(i)].useRope, i % 4 != 3) << i;
        EXPECT_EQ(trinity.layers[size_t(i)].experts, i >= 1) << i;
    }
    // Neither the expert width nor the number of shared experts is in this config, so both factors
    // are the family's defaults, 2816 in total.
    EXPECT_EQ(trinity.experts.sharedIntermediate, 2 * 1408);
    EXPECT_TRUE(trinity.attentionGateProjection && trinity.sandwichNorms);
    // A multiplier of 1 leaves the embeddings unscaled.
    EXPECT_EQ(trinity.embeddingMultiplier, 1.0);
}

TEST(ModelConfig, FamilyPatternsAndDefaults) {
    const auto gemma2 = parseModelConfig("gemma2", llama(R"("num_hidden_layers": 4)"));
    EXPECT_EQ(gemma2.attentionSoftcap, 50.0);
    EXPECT_EQ(gemma2.finalLogitSoftcap, 30.0);
    EXPECT_EQ(gemma2.headDim, 256); // not hidden / heads
    // Sliding and full layers alternate, starting with a sliding one at layer 0.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(gemma2.layers[size_t(i)].sliding, i % 2 == 0) << i;
    // An explicit null is not the same as a missing field: it switches the cap off, stored as 0,
    // while leaving the field out gives the 30 checked above.
    EXPECT_EQ(parseModelConfig("gemma2", llama(R"("final_logit_softcapping": null)")).finalLogitSoftcap, 0);

    const auto olmo3 = parseModelConfig(
        "olmo3", llama(R"("num_hidden_layers": 8, "rope_scaling": {"rope_type": "yarn", "factor": 8.0})"));
    // Layers 3 and 7 are the full ones.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(olmo3.layers[size_t(i)].sliding, i % 4 != 3) << i;
    EXPECT_EQ(olmo3.rope.scaling, RopeConfig::Scaling::yarn);
    // Sliding layers have a rope of their own. It keeps the same theta but not the YaRN stretch,
    // which applies to the full layers alone.
    EXPECT_EQ(olmo3.localRope.scaling, RopeConfig::Scaling::none);
    EXPECT_EQ(olmo3.localRope.theta, olmo3.rope.theta);
    EXPECT_EQ(olmo3.block, BlockLayout::postNorm);

    const auto phi = parseModelConfig("phi", llama(R"("partial_rotary_factor": 0.4, "head_dim": 80)"));
    // The factor applies to the head width given in the config, 0.4 * 80 = 32, not to 64 / 4 = 16.
    EXPECT_EQ(phi.rotaryDim, 32);
    EXPECT_EQ(phi.block, BlockLayout::parallel);
    EXPECT_TRUE(phi.headBias && phi.normBias && !phi.gatedMlp);

    // OpenELM's layers take their own sizes; the widths round to ffn_dim_divisor as
    // make_divisible does (640 up to 768, 5120 kept).
    const auto elm = [](const std::string& kvHeads) {
        // The list of key/value heads is spliced in as text, so that the loop further down can try
        // faulty lists in an otherwise valid config.
        return R"({"model_dim": 1280, "num_transformer_layers": 3, "head_dim": 64, "vocab_size": 64,
            "num_query_heads": [12, 16, 20], "num_kv_heads": )" +
               kvHeads + R"(, "ffn_multipliers": [0.5, 2.0, 4.0], "ffn_dim_divisor": 256,
            "share_input_output_layers": false})";
    };
    const auto openelm = parseModelConfig("openelm", elm("[3, 4, 5]"));
    // Three lists of three entries give each layer its own heads, key/value heads and feed-forward
    // width.
    EXPECT_EQ(openelm.layers[0].heads, 12);
    EXPECT_EQ(openelm.layers[2].kvHeads, 5);
    EXPECT_EQ(openelm.layers[0].intermediate, 768);
    // 2.0 * 1280 = 2560 is already ten times the divisor of 256, so rounding leaves it alone.
    EXPECT_EQ(openelm.layers[1].intermediate, 2560);
    EXPECT_EQ(openelm.layers[2].intermediate, 5120);
    EXPECT_EQ(openelm.numHeads, 20); // the widest layer's, which the buffers take
    EXPECT_EQ(openelm.intermediateSize, 5120);
    EXPECT_FALSE(openelm.tieWordEmbeddings);
    EXPECT_TRUE(openelm.qkNorm);
    // The first list is too short for three layers, in the second 6 does not divide the last
    // layer's 20 heads, and the third has a layer with none.
    for (const char* kvHeads : {"[3, 4]", "[3, 4, 6]", "[3, 4, 0]"})
        EXPECT_NE(failure("openelm", elm(kvHeads)).find("num_kv_heads"), std::string::npos) << kvHeads;

    // The base config sets this field to 1e-5, so null is the way to reach the family's default
    // through llama().
    const auto nanochat = parseModelConfig("nanochat", llama(R"("rms_norm_eps": null)"));
    EXPECT_EQ(nanochat.finalLogitSoftcap, 15.0);
    EXPECT_EQ(nanochat.rmsNormEps, 1e-6); // transformers', where the MLX port takes 1e-5
    EXPECT_EQ(parseModelConfig("nanochat", llama(R"("final_logit_softcapping": null)")).finalLogitSoftcap, 0);

    // Lille's feed-forward width is 256 * round(int(8 * n_embd / 3) / 256), halves to even: 2048 at
    // 768, 1280 at 480 (4.5 rounds down), 1792 at 672 (7 exactly).
    for (const auto& [embd, width] : {std::pair{768, 2048}, {480, 1280}, {672, 1792}}) {
        const auto lille = parseModelConfig(
            "lille-130m",
            R"({"n_embd": )" + std::to_string(embd) +
                R"(, "n_head": 12, "n_kv_heads": 4, "n_layer": 2, "vocab_size": 64, "block_size": 512})");
        EXPECT_EQ(lille.intermediateSize, width) << embd;
        // Lille's own key names end up in the common fields: n_kv_heads here, and block_size as
        // the longest context below.
        EXPECT_EQ(lille.numKVHeads, 4);
        EXPECT_EQ(lille.maxPositionEmbeddings, 512);
        EXPECT_TRUE(lille.tieWordEmbeddings);
    }

    const auto bitnet = parseModelConfig(
        "bitnet", llama(R"("quantization_config": {"quant_method": "bitnet", "linear_class": "bitlinear"})"));
    // Both flags come from the bitlinear layer class: weights are ternary, and their stored scale
    // divides instead of multiplying.
    EXPECT_TRUE(bitnet.quantization.ternary && bitnet.quantization.ternaryScaleDivides);
    EXPECT_FALSE(bitnet.quantization.defaults); // no MLX section
    EXPECT_EQ(bitnet.activation, Activation::reluSquared);
    EXPECT_TRUE(bitnet.subNorms);
    const auto granite =
        parseModelConfig("granite", llama(R"("logits_scaling": 8.0, "attention_multiplier": 0.5)"));
    // logits_scaling divides the logits, so it is stored as its inverse: 1 / 8 = 0.125. The
    // attention multiplier next to it is used as given.
    EXPECT_EQ(granite.logitMultiplier, 0.125);
    EXPECT_EQ(granite.attentionScale, 0.5);

    // EXAONE 4.0: every fourth layer attends to everything without rotary; a null window makes
    // every layer a full one with rotary.
    const auto exaone4 = parseModelConfig("exaone4", llama(R"("num_hidden_layers": 8)"));
    // The window comes from the default, as the config names none.
    EXPECT_EQ(exaone4.slidingWindow, 4096);
    // Layers 3 and 7 are the full ones, and sliding and rotary go together in this pattern.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(exaone4.layers[size_t(i)].sliding, i % 4 != 3) << i;
        EXPECT_EQ(exaone4.layers[size_t(i)].useRope, i % 4 != 3) << i;
    }
    const auto unwindowed = parseModelConfig("exaone4", llama(R"("sliding_window": null)"));
    for (const LayerSpec& layer : unwindowed.layers)
        EXPECT_TRUE(layer.useRope && !layer.sliding);

    // Dynamic NTK scaling is InternLM 2's own, plain rope within the trained context; llama
    // refuses it (above).
    const auto internlm2 = parseModelConfig(
        "internlm2", llama(R"("rope_scaling": {"type": "dynamic", "factor": 2.0}, "bias": false)"));
    EXPECT_EQ(internlm2.rope.scaling, RopeConfig::Scaling::none);
    // The one field governs the projections into attention and the one out of it; without the
    // field, the query, key and value biases are on, as the next check shows.
    EXPECT_FALSE(internlm2.qkvBias || internlm2.outputBias);
    EXPECT_TRUE(parseModelConfig("internlm2", llama("")).qkvBias);

    const auto glm4 = parseModelConfig("glm4", llama(R"("head_dim": 128)"));
    // Half of the 128 in the config, by the family's default partial_rotary_factor.
    EXPECT_EQ(glm4.rotaryDim, 64);
    EXPECT_TRUE(glm4.interleavedRope && glm4.qkvBias && !glm4.outputBias && glm4.sandwichNorms);

    // The base config says false here, so null is needed to see the default, which ties the
    // embeddings.
    const auto ernie = parseModelConfig("ernie4_5", llama(R"("tie_word_embeddings": null)"));
    // Not 64 / 4 = 16: this family has a default head width of its own when head_dim is absent.
    EXPECT_EQ(ernie.headDim, 128);
    EXPECT_TRUE(ernie.tieWordEmbeddings && ernie.interleavedRope && !ernie.mlpBias);

    const auto minicpm = parseModelConfig(
        "minicpm",
        llama(R"("num_hidden_layers": 4, "scale_emb": 12, "scale_depth": 1.4, "dim_model_base": 16)"));
    EXPECT_EQ(minicpm.embeddingMultiplier, 12.0);
    // scale_depth over the square root of the layer count: 1.4 / sqrt(4) = 0.7. The layer count in
    // the config above is therefore part of the expected value.
    EXPECT_DOUBLE_EQ(minicpm.residualMultiplier, 0.7);
    // dim_model_base over hidden_size: 16 / 64.
    EXPECT_EQ(minicpm.logitMultiplier, 0.25);

    // Apertus without a rope section takes transformers' default: llama3 scaling by 8 from 8192.
    const auto apertus = parseModelConfig("apertus", llama(R"("rope_theta": null)"));
    EXPECT_EQ(apertus.activation, Activation::xielu);
    // Shows that null for rope_theta leads to the family's default and not to the base config's
    // 500000.
    EXPECT_EQ(apertus.rope.theta, 12000000.0);
    EXPECT_EQ(apertus.rope.scaling, RopeConfig::Scaling::llama3);
    EXPECT_EQ(apertus.rope.factor, 8.0);
    EXPECT_EQ(apertus.rope.originalMaxPositions, 8192.0);
    EXPECT_TRUE(apertus.qkNorm && !apertus.gatedMlp && !apertus.mlpBias);
    // A rope section that says "default" counts as a choice, so the scaling that a missing section
    // would bring in stays off.
    EXPECT_EQ(parseModelConfig("apertus", llama(R"("rope_scaling": {"rope_type": "default"})")).rope.scaling,
              RopeConfig::Scaling::none);

    // Gemma 3n's defaults, as transformers fills them in for a model of 35 layers.
    const auto gemma3n = parseModelConfig("gemma3n", llama(R"("num_hidden_layers": 35)"));
    ASSERT_EQ(gemma3n.altUp.sparsity.size(), 35u);
    // The first ten layers are sparse and the ones after them dense; entries 9 and 10 stand on
    // either side of that border.
    EXPECT_EQ(gemma3n.altUp.sparsity[9], 0.95);
    EXPECT_EQ(gemma3n.altUp.sparsity[10], 0.0);
    // Layer 4 is full and layer 5 slides again, which fits a pattern of five layers.
    EXPECT_FALSE(gemma3n.layers[4].sliding);
    EXPECT_TRUE(gemma3n.layers[5].sliding);
    EXPECT_EQ(gemma3n.altUp.kvSharedLayers, 15);
    EXPECT_EQ(gemma3n.altUp.inputs, 4);
    // A single intermediate_size in the config serves for the layers; the field may also be a list
    // with one entry per layer.
    EXPECT_EQ(gemma3n.layers[0].intermediate, 128);
    EXPECT_EQ(gemma3n.attentionScale, 1.0);
    EXPECT_EQ(gemma3n.finalLogitSoftcap, 30.0);
    // Gemma 3 sets this flag, as its own test below checks, so the two families must not share the
    // default.
    EXPECT_FALSE(gemma3n.plusOneNorm);

    // Baichuan-M1's released shape: its sliding layers take twice the heads, of half the width.
    const auto baichuan = parseModelConfig(
        "baichuan_m1", llama(R"("hidden_size": 5120, "num_attention_heads": 20, "num_key_value_heads": 2,
            "num_swa_attention_heads": 40, "num_swa_key_value_heads": 8, "sliding_window": 8192,
            "sliding_window_layers": [1], "conv_window": 2, "head_dim": 512)"));
    ASSERT_EQ(baichuan.layers.size(), 2u);
    EXPECT_FALSE(baichuan.layers[0].sliding);
    EXPECT_EQ(baichuan.layers[0].heads, 20);
    EXPECT_EQ(baichuan.layers[0].kvHeads, 2);
    // hidden_size over this layer's heads, 5120 / 20 = 256. The config's head_dim of 512 is not
    // used.
    EXPECT_EQ(baichuan.layers[0].headDim, 256);
    EXPECT_TRUE(baichuan.layers[1].sliding);
    EXPECT_EQ(baichuan.layers[1].heads, 40);
    EXPECT_EQ(baichuan.layers[1].kvHeads, 8);
    // The same division with the sliding layers' 40 heads: 5120 / 40 = 128.
    EXPECT_EQ(baichuan.layers[1].headDim, 128);
    // The scale has to belong to the layer, because it follows from the head width, which differs
    // between the two kinds of layer.
    EXPECT_DOUBLE_EQ(baichuan.layers[1].attentionScale, 1.0 / std::sqrt(128.0));
    EXPECT_EQ(baichuan.slidingWindow, 8192);
    EXPECT_TRUE(baichuan.keyValueConv && baichuan.normalizedHead);
}

// Where the MLX port's defaults differ from transformers' (a layer pattern of five, double-wide
// shared layers, a soft-cap of 30, twenty shared layers), transformers' hold; gemma4_unified has
// no per-layer inputs whatever its config says.
TEST(ModelConfig, Gemma4TakesTransformersDefaults) {
    const auto g =
        parseModelConfig("gemma4_text", llama(R"("num_hidden_layers": 12, "num_kv_shared_layers": 2)"));
    // A full layer closes each group of six, so layers 5 and 11 are full.
    for (int64_t i = 0; i < 12; ++i)
        EXPECT_EQ(g.layers[size_t(i)].sliding, i != 5 && i != 11) << i;
    // Zero in a layer's field means that it has no size of its own and takes the model's.
    EXPECT_EQ(g.layers[11].intermediate, 0); // not double-wide
    // Full layers have wider heads than the 256 used by the sliding ones.
    EXPECT_EQ(g.layers[5].headDim, 512);
    EXPECT_EQ(g.layers[4].headDim, 0); // head_dim's, 256
    EXPECT_EQ(g.headDim, 256);
    EXPECT_EQ(g.finalLogitSoftcap, 0.0);
    EXPECT_EQ(g.gemma4.kvSharedLayers, 2);
    EXPECT_EQ(g.gemma4.perLayerHidden, 256);
    EXPECT_EQ(g.gemma4.globalFraction, 0.25);
    // The base config's rope_theta of 500000 is in neither rope: full layers get 1e6 and sliding
    // layers 1e4.
    EXPECT_EQ(g.rope.theta, 1e6);
    EXPECT_EQ(g.localRope.theta, 1e4);
    EXPECT_EQ(g.attentionScale, 1.0);
    EXPECT_FALSE(g.plusOneNorm);
    // The last layer is full whatever layer_types says; keys double as values only where asked.
    const auto k = parseModelConfig(
        "gemma4",
        llama(R"("layer_types": ["sliding_attention", "sliding_attention"], "attention_k_eq_v": true,
                            "num_global_key_value_heads": 1, "hidden_size_per_layer_input": null)"));
    // Both entries of layer_types say sliding, yet layer 1, the last one, has to come out full.
    EXPECT_FALSE(k.layers[1].sliding);
    EXPECT_EQ(k.layers[1].kvHeads, 1);
    // num_global_key_value_heads changes just the full layer; the 0 here leaves the sliding layer
    // with the model's count.
    EXPECT_EQ(k.layers[0].kvHeads, 0);
    // Null turns the per-layer inputs off, while leaving the field out gives the 256 seen above.
    EXPECT_EQ(k.gemma4.perLayerHidden, 0);
    const auto u = parseModelConfig("gemma4_unified", llama(R"("hidden_size_per_layer_input": 256,
                                                                "enable_moe_block": true)"));
    // The config asks for per-layer inputs and for experts, and this type takes neither.
    EXPECT_EQ(u.gemma4.perLayerHidden, 0);
    EXPECT_FALSE(u.layers[0].experts);
    EXPECT_EQ(u.slidingWindow, 1024);
    // The multimodal folders' placeholders, which the text model embeds as the pad token.
    EXPECT_TRUE(g.gemma4.placeholders.empty());
    const auto nested = parseModelConfig(
        "gemma4", R"({"text_config": {"vocab_size": 300000, "hidden_size": 64, "intermediate_size": 128,
                      "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2},
                      "image_token_id": 7})");
    // The config gives just the 7. The other two ids are defaults, and both lie below the
    // vocabulary size of 300000.
    EXPECT_EQ(nested.gemma4.placeholders, (std::vector<int64_t>{7, 258884, 258881}));
}

TEST(ModelConfig, ArchitectureSettingsAndDefaults) {
    auto m = parseModelConfig("llama", llama(R"("rope_scaling": {"rope_type": "llama3", "factor": 8.0,
        "low_freq_factor": 1.0, "high_freq_factor": 4.0, "original_max_position_embeddings": 8192},
        "quantization": {"group_size": 64, "bits": 4, "model.embed_tokens": {"group_size": 32, "bits": 8},
        "lm_head": false})"));
    EXPECT_EQ(m.headDim, 16);
    EXPECT_EQ(m.rope.scaling, RopeConfig::Scaling::llama3);
    EXPECT_EQ(m.eosTokenIds, (std::vector<int32_t>{1, 2}));
    EXPECT_FALSE(m.qkvBias);
    // A module without an entry of its own gets the section's general settings, 4 bits in groups
    // of 64.
    EXPECT_EQ(m.quantization.forModule("model.layers.0.mlp.up_proj")->bits, 4);
    // An entry under the module's full name overrides the general settings for that module.
    EXPECT_EQ(m.quantization.forModule("model.embed_tokens")->groupSize, 32);
    // The value false marks a module as not quantized, so the lookup has nothing to return for it.
    EXPECT_FALSE(m.quantization.forModule("lm_head"));

    auto qwen2 = parseModelConfig("qwen2", llama(""));
    // Qwen2 has biases on query, key and value without any field asking for them, unlike the llama
    // config above.
    EXPECT_TRUE(qwen2.qkvBias);
    EXPECT_FALSE(qwen2.outputBias);

    auto qwen3 = parseModelConfig("qwen3", llama(R"("head_dim": 32)"));
    // An explicit head_dim wins over 64 / 4 = 16.
    EXPECT_EQ(qwen3.headDim, 32);
    EXPECT_TRUE(qwen3.qkNorm);

    auto smol = parseModelConfig("smollm3", llama(R"("no_rope_layer_interval": 2)"));
    EXPECT_TRUE(smol.layers[0].useRope);
    // The interval counts layers from one: with 2, the second layer, index 1, goes without rotary
    // positions.
    EXPECT_FALSE(smol.layers[1].useRope);

    auto mistralV1 = parseModelConfig("mistral", llama(R"("sliding_window": 4096)"));
    EXPECT_EQ(mistralV1.slidingWindow, 4096);
    // Mistral has no layer pattern: a window makes both layers slide, and null below makes
    // neither.
    EXPECT_TRUE(mistralV1.layers[0].sliding && mistralV1.layers[1].sliding);
    auto mistral = parseModelConfig("mistral", llama(R"("sliding_window": null)"));
    EXPECT_FALSE(mistral.layers[0].sliding || mistral.layers[1].sliding);
    // A window of 0 is refused and not read as having no window, which is what null is for.
    EXPECT_NE(failure("mistral", llama(R"("sliding_window": 0)")).find("sliding_window"), std::string::npos);
}

TEST(ModelConfig, Gemma3ReadsTheNestedTextConfig) {
    // hidden_size stands in two sections, 64 for the text model and 8 for the vision one, so
    // reading the wrong section would show at once. The end tokens stand outside both.
    const std::string json = R"({"model_type": "gemma3", "eos_token_id": [1, 106],
      "text_config": {"hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 6,
        "num_attention_heads": 4, "num_key_value_heads": 1, "head_dim": 32, "query_pre_attn_scalar": 64,
        "vocab_size": 256, "sliding_window": 512, "rope_scaling": {"rope_type": "linear", "factor": 8.0},
        "max_position_embeddings": 32768},
      "vision_config": {"hidden_size": 8}})";
    auto m = parseModelConfig("gemma3", json);
    EXPECT_EQ(m.hiddenSize, 64);
    EXPECT_EQ(m.maxPositionEmbeddings, 32768);
    // The scale comes from query_pre_attn_scalar, 1 / sqrt(64), and not from the head width of 32.
    EXPECT_DOUBLE_EQ(m.attentionScale, 1.0 / 8.0);
    // Linear scaling applies to the full layers' rope; the sliding layers' rope, checked below,
    // keeps plain frequencies and a smaller theta.
    EXPECT_EQ(m.rope.scaling, RopeConfig::Scaling::linear);
    EXPECT_DOUBLE_EQ(m.rope.theta, 1000000.0);
    EXPECT_DOUBLE_EQ(m.localRope.theta, 10000.0);
    EXPECT_EQ(m.localRope.scaling, RopeConfig::Scaling::none);
    // With the default pattern, just the sixth layer, index 5, is full.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(m.layers[size_t(i)].sliding, i != 5) << i;
    // The embedding multiplier is the square root of the hidden size, sqrt(64) = 8.
    EXPECT_TRUE(m.plusOneNorm && m.embeddingMultiplier == 8.0 && m.sandwichNorms && m.tieWordEmbeddings);
    EXPECT_EQ(m.activation, Activation::geluTanh);
    EXPECT_EQ(m.eosTokenIds, (std::vector<int32_t>{1, 106}));
    // The text model's tensors are nested in these folders, so this prefix has to be tried first.
    EXPECT_EQ(m.weightPrefixes.front(), "language_model.model.");
}

TEST(ModelConfig, Llama3ScalingStretchesOnlyTheLowFrequencies) {
    RopeConfig plain;
    plain.theta = 500000.0;
    // A copy of the plain rope, so that theta is the same and the scaling is the sole difference
    // between the two lists.
    RopeConfig scaled = plain;
    scaled.scaling = RopeConfig::Scaling::llama3;
    scaled.factor = 8.0;
    scaled.originalMaxPositions = 8192.0;
    auto a = plain.inverseFrequencies(64), b = scaled.inverseFrequencies(64);
    EXPECT_FLOAT_EQ(b.front(), a.front());      // short wavelengths kept
    EXPECT_FLOAT_EQ(b.back(), a.back() / 8.0f); // long wavelengths divided by the factor
    // Frequencies between the two ends are blended, so the check is just that none grows. The
    // factor slightly above one allows for a rounding step in float.
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_LE(b[i], a[i] * 1.0000001f);
}

} // namespace

namespace {

TEST(ModelConfig, UnknownLayerTypeFailsNamingIt) {
    // Each list holds one type that the family knows and one that it does not. "sliding_attention"
    // is valid for other families, which makes it a good test that the check goes by family.
    const struct {
        std::string type, json;
    } cases[] = {
        {"lfm2", llama(R"("layer_types": ["conv", "mamba"])")},
        {"qwen3_5_text", llama(R"("layer_types": ["linear_attention", "sliding_attention"])")},
    };
    for (const auto& c : cases) {
        const std::string text = failure(c.type, c.json);
        // The quotes are part of the expected text, so the message has to cite the value as the
        // config spells it.
        const std::string named = c.type == "lfm2" ? "\"mamba\"" : "\"sliding_attention\"";
        EXPECT_NE(text.find("layer_types"), std::string::npos) << text;
        EXPECT_NE(text.find("unknown layer type " + named), std::string::npos) << text;
    }
}

TEST(ModelConfig, Phi3RopeScalingAndFusedProjections) {
    auto plain = parseModelConfig("phi3", llama(R"("rope_scaling": null, "sliding_window": null)"));
    EXPECT_EQ(plain.rope.scaling, RopeConfig::Scaling::none);
    // Phi-3 stores query, key and value in one tensor, and the gate and up projections in another,
    // so the fused names must be set.
    EXPECT_EQ(plain.names.qkv, "self_attn.qkv_proj");
    EXPECT_EQ(plain.names.gateUp, "mlp.gate_up_proj");
    // Without a partial factor the whole head rotates: 64 / 4 = 16.
    EXPECT_EQ(plain.rotaryDim, 16);
    EXPECT_FALSE(plain.layers[0].sliding);

    // The stretch defaults to max / original positions: 131072 / 4096 = 32.
    auto scaled = parseModelConfig("phi3", llama(R"("max_position_embeddings": 131072,
        "original_max_position_embeddings": 4096, "sliding_window": 2047, "partial_rotary_factor": 0.5,
        "rope_scaling": {"type": "longrope", "short_factor": [1, 2, 3, 4], "long_factor": [2, 4, 8, 16]})"));
    EXPECT_EQ(scaled.rope.scaling, RopeConfig::Scaling::longrope);
    // Half of the 16-wide head. Eight rotary dimensions make four pairs, which is why both factor
    // lists have four entries.
    EXPECT_EQ(scaled.rotaryDim, 8);
    EXPECT_DOUBLE_EQ(scaled.rope.originalMaxPositions, 4096.0);
    // With a stretch of 32 this is sqrt(1 + 5/12), about 1.19, since 32 is 2 to the 5th and 4096
    // is 2 to the 12th.
    EXPECT_NEAR(scaled.rope.attentionFactor, std::sqrt(1 + std::log(32.0) / std::log(4096.0)), 1e-12);
    EXPECT_EQ(scaled.slidingWindow, 2047);
    EXPECT_TRUE(scaled.layers[0].sliding && scaled.layers[1].sliding);
    // The same rope serves both lists: the flag selects the long factors, and without it the short
    // ones apply.
    const auto shortFreqs = scaled.rope.inverseFrequencies(8),
               longFreqs = scaled.rope.inverseFrequencies(8, true);
    // Pair 1 of 8 dimensions has exponent 2 / 8, and its frequency is divided by short_factor[1] =
    // 2. The next line does the same for pair 3 with exponent 6 / 8 and long_factor[3] = 16.
    EXPECT_FLOAT_EQ(shortFreqs[1], float(1.0 / std::pow(500000.0, 2.0 / 8.0) / 2.0));
    EXPECT_FLOAT_EQ(longFreqs[3], float(1.0 / std::pow(500000.0, 6.0 / 8.0) / 16.0));

    // No partial factor here, so 16 rotary dimensions need eight factors per list and two are too
    // few.
    EXPECT_NE(failure("phi3", llama(R"("original_max_position_embeddings": 4096,
        "rope_scaling": {"type": "longrope", "short_factor": [1, 2], "long_factor": [2, 4]})"))
                  .find("short_factor"),
              std::string::npos);
}

TEST(ModelConfig, Mistral3ReadsTheLanguageModelOfTheVisionFolder) {
    // The end token is a bare number here, where other configs have a list. Text settings sit one
    // level down, next to a vision section with a different hidden_size.
    const std::string json = R"({"model_type": "mistral3", "eos_token_id": 2,
      "text_config": {"model_type": "mistral", "hidden_size": 64, "intermediate_size": 128,
        "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32,
        "vocab_size": 256, "rope_theta": 1000000000.0, "sliding_window": null},
      "vision_config": {"hidden_size": 8}})";
    auto m = parseModelConfig("mistral3", json);
    // Taken from the nested section, where dividing 64 by 4 heads would give 16.
    EXPECT_EQ(m.headDim, 32);
    EXPECT_DOUBLE_EQ(m.rope.theta, 1e9);
    EXPECT_FALSE(m.layers[0].sliding);
    EXPECT_EQ(m.weightPrefixes.front(), "language_model.model.");
}

TEST(ModelConfig, Lfm2LayerOrderAndFeedForwardWidth) {
    // 2 * 12288 / 3 = 8192, already a multiple of 256.
    auto m = parseModelConfig("lfm2", llama(R"("num_hidden_layers": 4, "block_ff_dim": 12288,
        "block_auto_adjust_ff_dim": true, "block_ffn_dim_multiplier": 1.0, "block_multiple_of": 256,
        "norm_eps": 1e-5, "conv_L_cache": 3, "full_attn_idxs": [1, 3])"));
    // The width is worked out from block_ff_dim, and the base config's intermediate_size of 128 is
    // left aside. The lfm2_moe case above does the opposite.
    EXPECT_EQ(m.intermediateSize, 8192);
    EXPECT_EQ(m.shortConv.kernel, 3);
    // full_attn_idxs lists layers 1 and 3; the layers it leaves out are short convolutions.
    const Mixer expected[] = {Mixer::shortConv, Mixer::attention, Mixer::shortConv, Mixer::attention};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(m.layers[i].mixer, expected[i]) << i;
    EXPECT_TRUE(m.qkNorm);
    // The final norm goes by a name of its own in this family, so the common one would find no
    // tensor.
    EXPECT_EQ(m.names.finalNorm, "embedding_norm");
}

TEST(ModelConfig, Qwen3NextLayersAndExperts) {
    auto m = parseModelConfig("qwen3_next", llama(R"("num_hidden_layers": 4, "head_dim": 32,
        "linear_num_key_heads": 2, "linear_num_value_heads": 4, "partial_rotary_factor": 0.25)"));
    // A quarter of the 32-wide head.
    EXPECT_EQ(m.rotaryDim, 8);
    EXPECT_TRUE(m.attentionOutputGate && m.deltaNet.fusedInput);
    // No layer_types are given, so the default pattern holds: the fourth layer is attention, the
    // three before it are gated delta nets.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(m.layers[size_t(i)].mixer, i == 3 ? Mixer::attention : Mixer::gatedDeltaNet) << i;
    // The mixture-of-experts form: every second layer routes, layer 1 stays dense as listed.
    auto moe = parseModelConfig("qwen3_next", llama(R"("num_hidden_layers": 4, "head_dim": 32,
        "linear_num_key_heads": 2, "linear_num_value_heads": 4, "num_experts": 8, "num_experts_per_tok": 2,
        "moe_intermediate_size": 32, "shared_expert_intermediate_size": 48, "decoder_sparse_step": 2,
        "mlp_only_layers": [1])"));
    EXPECT_EQ(moe.experts.count, 8);
    EXPECT_EQ(moe.experts.sharedIntermediate, 48);
    EXPECT_TRUE(moe.experts.normalizeTopK);
    // A sparse step of 2 picks layers 1 and 3, and mlp_only_layers takes layer 1 out again, which
    // leaves layer 3.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(moe.layers[size_t(i)].experts, i == 3) << i;
    // Three experts per token out of two.
    EXPECT_NE(failure("qwen3_5_moe", llama(R"("num_experts": 2, "num_experts_per_tok": 3,
        "moe_intermediate_size": 32)"))
                  .find("num_experts_per_tok"),
              std::string::npos);
    // Three key heads cannot share four value heads evenly.
    EXPECT_NE(failure("qwen3_5_text", llama(R"("linear_num_key_heads": 3, "linear_num_value_heads": 4)"))
                  .find("linear_num_value_heads"),
              std::string::npos);
}

} // namespace

// A Mamba-2 config as transformers writes it, with some fields replaced or added.
std::string mamba2(const std::string& changes) {
    // The sizes have to fit together: 8 heads of 16 make 128, which is expand 2 times hidden_size
    // 64. A change to one of these four fields needs a matching change in another to stay valid.
    // The time step's upper limit is written as 1e9 to be plain JSON.
    std::map<std::string, std::string> fields = {
        {"model_type", "\"mamba2\""}, {"vocab_size", "128"},   {"hidden_size", "64"},
        {"num_hidden_layers", "2"},   {"num_heads", "8"},      {"head_dim", "16"},
        {"state_size", "16"},         {"n_groups", "2"},       {"expand", "2"},
        {"conv_kernel", "4"},         {"eos_token_id", "[1]"}, {"time_step_limit", "[0.0, 1e9]"}};
    simdjson::dom::parser parser;
    // Changes are read as strict JSON, so a bare Infinity cannot come in this way; the test for it
    // writes its config out in full.
    simdjson::padded_string text("{" + changes + "}");
    for (auto [key, value] : parser.parse(text).get_object())
        fields[std::string(key)] = simdjson::minify(value);
    std::string json = "{";
    for (const auto& [key, value] : fields)
        json += (json.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    return json + "}";
}

TEST(ModelConfig, StateSpaceSettingsFailNamingTheField) {
    struct Case {
        std::string type, json, field;
    };
    // An expand of 3 is reported as num_heads, since 8 * 16 no longer equals 3 * 64. Granite's 8
    // heads of 12 and Falcon's 8 of 16 likewise miss their inner widths of 128 and 96. In
    // Nemotron-H's pattern, E asks for expert settings and x is no known layer. A Jamba offset of
    // 2 lies outside a period of 2, and mask token 128 is one past the vocabulary of 128.
    const Case cases[] = {
        {"mamba2", mamba2(R"("num_heads": 6)"), "num_heads"}, // 6 * 16 is not 2 * 64
        {"mamba2", mamba2(R"("expand": 3)"), "num_heads"},
        {"mamba2", mamba2(R"("n_groups": 3)"), "n_groups"},
        {"mamba2", mamba2(R"("state_size": 0)"), "state_size"},
        {"mamba2", mamba2(R"("time_step_limit": [0.1])"), "time_step_limit"},
        {"mamba2", mamba2(R"("time_step_limit": [0.5, 0.1])"), "time_step_limit"},
        {"mamba2", mamba2(R"("rms_norm": false)"), "rms_norm"},
        {"mamba2", mamba2(R"("hidden_act": "gelu")"), "hidden_act"},
        {"mamba2", mamba2(R"("layer_norm_epsilon": 0)"), "layer_norm_epsilon"},
        {"mamba2", R"({"vocab_size": 128, "num_hidden_layers": 2})", "hidden_size"},
        {"nemotron_h", R"({"hidden_size": 64, "hybrid_override_pattern": "M*E"})", "n_routed_experts"},
        {"nemotron_h", R"({"hidden_size": 64, "hybrid_override_pattern": "ME", "n_routed_experts": 8,
            "num_experts_per_tok": 2, "moe_intermediate_size": 16, "moe_latent_size": 16, "mlp_bias": true})",
         "mlp_bias"},
        {"nemotron_h", R"({"hidden_size": 64, "hybrid_override_pattern": "M*x"})", "hybrid_override_pattern"},
        {"nemotron_h", R"({"hidden_size": 64, "layers_block_type": ["mamba", "moe"]})", "n_routed_experts"},
        {"nemotron_h", R"({"hidden_size": 64, "layers_block_type": ["mamba", "router"]})",
         "layers_block_type"},
        {"nemotron_h", R"({"hidden_size": 64})", "hybrid_override_pattern"},
        {"nemotron_h", R"({"hybrid_override_pattern": "M-", "mamba_num_heads": 6})", "n_groups"},
        {"nemotron_h", R"({"hybrid_override_pattern": "M-", "mlp_hidden_act": "silu"})", "mlp_hidden_act"},
        {"nemotron_h", R"({"hybrid_override_pattern": "*-", "num_key_value_heads": 3})",
         "num_key_value_heads"},
        {"granitemoehybrid", llama(R"("mamba_n_heads": 8, "mamba_d_head": 12)"), "mamba_d_head"},
        {"granitemoehybrid", llama(R"("mamba_n_heads": 8, "mamba_d_head": "fixed")"), "mamba_d_head"},
        {"granitemoehybrid", llama(R"("mamba_n_heads": 8, "mamba_n_groups": 3)"), "mamba_n_groups"},
        {"granitemoehybrid", llama(R"("mamba_n_heads": 8, "num_local_experts": 2, "num_experts_per_tok": 3)"),
         "num_experts_per_tok"},
        {"granitemoehybrid", llama(R"("mamba_n_heads": 8, "logits_scaling": 0)"), "logits_scaling"},
        {"granitemoehybrid", llama(R"("mamba_n_heads": 8, "layer_types": ["mamba", "conv"])"), "layer_types"},
        {"jamba", llama(R"("mamba_dt_rank": "wide")"), "mamba_dt_rank"},
        {"jamba", llama(R"("attn_layer_period": 2, "attn_layer_offset": 2)"), "attn_layer_offset"},
        {"jamba", llama(R"("num_experts": 4, "num_experts_per_tok": 5)"), "num_experts_per_tok"},
        {"jamba", llama(R"("mamba_d_state": 0)"), "mamba_d_state"},
        {"jamba", llama(R"("num_attention_heads": 6)"), "num_attention_heads"},
        {"falcon_h1", llama(R"("mamba_d_ssm": 96, "mamba_n_heads": 8, "mamba_d_head": 16)"), "mamba_d_head"},
        {"falcon_h1", llama(R"("mamba_d_ssm": 100, "mamba_n_heads": 8)"), "mamba_n_heads"},
        {"falcon_h1", llama(R"("mamba_n_heads": 8, "mamba_n_groups": 3)"), "mamba_n_groups"},
        {"falcon_h1", llama(R"("mamba_n_heads": 8, "ssm_multipliers": [1, 1, 1])"), "ssm_multipliers"},
        {"falcon_h1", llama(R"("mamba_n_heads": 8, "key_multiplier": 0)"), "key_multiplier"},
        {"falcon_h1", llama(R"("mamba_n_heads": 8, "mamba_proj_bias": true)"), "mamba_proj_bias"},
        {"minimax", llama(R"("layer_types": ["full_attention", "lightning"])"), "layer_types"},
        {"minimax", llama(R"("layer_types": ["full_attention"])"), "layer_types"},
        {"minimax", llama(R"("mlp_beta_factor": "one")"), "mlp_beta_factor"},
        {"minimax", llama(R"("num_local_experts": 2, "num_experts_per_tok": 3)"), "num_experts_per_tok"},
        {"mimo_v2_flash", llama(R"("head_dim": 16, "v_head_dim": 8, "hybrid_layer_pattern": [0, 2])"),
         "hybrid_layer_pattern"},
        {"mimo_v2_flash", llama(R"("head_dim": 16, "v_head_dim": 32)"), "v_head_dim"},
        {"mimo_v2_flash", llama(R"("head_dim": 16, "v_head_dim": 8, "swa_num_key_value_heads": 3)"),
         "swa_num_key_value_heads"},
        {"mimo_v2_flash", llama(R"("head_dim": 16, "v_head_dim": 8, "partial_rotary_factor": 0.2)"),
         "partial_rotary_factor"},
        {"mimo_v2_flash",
         llama(R"("head_dim": 16, "v_head_dim": 8, "partial_rotary_factor": 0.5, "moe_layer_freq": [0, 1],
            "n_routed_experts": 4, "num_experts_per_tok": 2, "moe_intermediate_size": 8, "n_group": 3)"),
         "n_group"},
        {"nemotron_labs_diffusion",
         llama(R"("rope_parameters": {"rope_theta": 10000.0, "llama_4_scaling_beta": 0.1})"),
         "original_max_position_embeddings"},
        {"nemotron_labs_diffusion", llama(""), "mask_token_id"},
        {"nemotron_labs_diffusion", llama(R"("mask_token_id": 128)"), "mask_token_id"},
        {"nemotron_labs_diffusion", llama(R"("mask_token_id": 100, "block_size": 0)"), "block_size"},
        {"nemotron_labs_diffusion", llama(R"("mask_token_id": 100, "default_generation_mode": "fast")"),
         "default_generation_mode"},
        {"nemotron_labs_diffusion", llama(R"("mask_token_id": 100, "default_diffusion_threshold": 1.5)"),
         "default_diffusion_threshold"},
    };
    // Same check as for the other families: the message names the file and the field.
    for (const auto& c : cases) {
        const std::string text = failure(c.type, c.json);
        EXPECT_NE(text.find("config.json"), std::string::npos) << c.type << ": " << text;
        EXPECT_NE(text.find(c.field), std::string::npos) << c.type << ": " << c.json << " -> " << text;
    }
}

TEST(ModelConfig, Mamba2ReadsPythonsInfinityAndItsDefaults) {
    // Python's json module writes an unbounded limit as a bare Infinity; strings keep theirs.
    const auto m = parseModelConfig(
        "mamba2", R"({"vocab_size": 128, "hidden_size": 64, "num_hidden_layers": 3, "num_heads": 2,
                     "n_groups": 1, "time_step_limit": [0.0, Infinity], "note": "Infinity and NaN", "bad": NaN})");
    EXPECT_EQ(m.mamba.dtMax, 0); // no upper limit
    // Defaults that fit the rest: 2 heads of 64 are again 2 * 64 = 128.
    EXPECT_EQ(m.mamba.headDim, 64);
    EXPECT_EQ(m.mamba.stateSize, 128);
    EXPECT_FALSE(m.tieWordEmbeddings);
    EXPECT_TRUE(m.mamba.convBias);
    ASSERT_EQ(m.layers.size(), 3u);
    for (const LayerSpec& layer : m.layers) {
        EXPECT_EQ(layer.mixer, Mixer::mamba2);
        // These layers consist of the mixer alone, with no feed-forward part after it.
        EXPECT_FALSE(layer.feedForward);
    }
    // An exact match on the whole list, so no other prefix is tried for these weights.
    EXPECT_EQ(m.weightPrefixes, std::vector<std::string>{"backbone."});
    // Only the whole word counts as Python's infinity. With a letter attached, it has to stay the
    // JSON error that it is.
    EXPECT_NE(failure("mamba2", R"({"vocab_size": Infinityx})").find("not valid JSON"), std::string::npos);
}

TEST(ModelConfig, NemotronLabsDiffusionGeneratesInBlocksUnlessItsConfigAsksForTokens) {
    // These are fragments for llama(), not whole configs. The last one has no mask_token_id and
    // still has to parse: the token is required for generating in blocks, as the table above
    // shows, and not for generating token by token.
    const struct {
        const char* json;
        bool blocks;
    } cases[] = {
        // The published folders: the model's own generate() is the block loop.
        {R"("mask_token_id": 100, "dlm_paradigm": "bidirectional", "block_size": 32)", true},
        {R"("mask_token_id": 100, "default_generation_mode": "diffusion")", true},
        {R"("mask_token_id": 100, "default_generation_mode": "ar", "block_size": 32)", false},
        {R"("dlm_paradigm": "autoregressive")", false},
    };
    for (const auto& c : cases) {
        const auto m = parseModelConfig("nemotron_labs_diffusion", llama(c.json));
        EXPECT_EQ(m.diffusion.enabled, c.blocks) << c.json;
    }
    const auto m = parseModelConfig("nemotron_labs_diffusion", llama(R"("mask_token_id": 100)"));
    EXPECT_EQ(m.diffusion.maskToken, 100);
    // This and the two values below are defaults, as the config gives just the mask token.
    EXPECT_EQ(m.diffusion.blockLength, 32);
    EXPECT_EQ(m.diffusion.steps, 32);
    EXPECT_DOUBLE_EQ(m.diffusion.threshold, 0.9);
}

TEST(ModelConfig, NemotronHLayersFollowTheirPattern) {
    // The pattern has five characters and num_hidden_layers says 99; the layer count must follow
    // the pattern.
    const auto m = parseModelConfig("nemotron_h", R"({"hybrid_override_pattern": "M-M*-", "n_groups": 4,
                                                      "num_hidden_layers": 99})");
    ASSERT_EQ(m.numLayers, 5);
    // M is a Mamba-2 layer, * is attention and - is a feed-forward layer.
    const Mixer mixers[] = {Mixer::mamba2, Mixer::none, Mixer::mamba2, Mixer::attention, Mixer::none};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.layers[i].mixer, mixers[i]) << i;
        // A layer does one job here: those without a mixer have the feed-forward part, and the
        // others have none.
        EXPECT_EQ(m.layers[i].feedForward, mixers[i] == Mixer::none) << i;
        EXPECT_FALSE(m.layers[i].useRope) << i;
    }
    EXPECT_EQ(m.mamba.normGroups, 4);
    EXPECT_FALSE(m.gatedMlp);
    EXPECT_EQ(m.activation, Activation::reluSquared);
    EXPECT_EQ(m.names.q, "mixer.q_proj");
}

TEST(ModelConfig, GraniteHybridDenseAndExpertForms) {
    // Zero experts selects the dense form, in which the shared MLP is the layer's only
    // feed-forward.
    const auto dense =
        parseModelConfig("granitemoehybrid",
                         llama(R"("mamba_n_heads": 8, "num_local_experts": 0, "shared_intermediate_size": 96,
                                     "layer_types": ["attention", "mamba"], "position_embedding_type": "rope")"));
    EXPECT_EQ(dense.layers[0].mixer, Mixer::attention);
    EXPECT_EQ(dense.layers[1].mixer, Mixer::mamba2);
    EXPECT_TRUE(dense.layers[0].useRope);
    EXPECT_FALSE(dense.layers[0].experts);
    // From shared_intermediate_size; the base config's intermediate_size of 128 is not used.
    EXPECT_EQ(dense.intermediateSize, 96);
    EXPECT_EQ(dense.names.gateUp, "shared_mlp.input_linear");
    EXPECT_EQ(dense.mamba.headDim, 16); // "auto": 2 * 64 / 8
    EXPECT_EQ(dense.mamba.normGroups, 1);

    // Names just the Mamba heads, so the checks below show the defaults: 8 experts, a shared width
    // of 1024 and a state of 256.
    const auto moe = parseModelConfig("granitemoehybrid", llama(R"("mamba_n_heads": 8)"));
    EXPECT_FALSE(moe.layers[0].useRope); // no position_embedding_type: none
    EXPECT_EQ(moe.layers[0].mixer, Mixer::mamba2);
    EXPECT_TRUE(moe.layers[0].experts);
    EXPECT_EQ(moe.experts.count, 8);
    // The softmax is taken over the chosen experts' scores alone, unlike Jamba's below, which
    // covers them all.
    EXPECT_EQ(moe.experts.scoring, ExpertsConfig::Scoring::softmaxTopK);
    EXPECT_EQ(moe.experts.sharedIntermediate, 1024);
    EXPECT_EQ(moe.expertsLayout.sharedFused, "shared_mlp");
    EXPECT_EQ(moe.mamba.stateSize, 256);
}

TEST(ModelConfig, JambaLayersByTheirPeriods) {
    const auto m = parseModelConfig("jamba", llama(R"("num_hidden_layers": 8, "num_experts": 4)"));
    for (int64_t i = 0; i < 8; ++i) {
        // Among eight layers the default period and offset place attention at layer 4 and nowhere
        // else.
        EXPECT_EQ(m.layers[size_t(i)].mixer, i == 4 ? Mixer::attention : Mixer::mamba1) << i;
        // Experts follow a period of their own, which by default gives them the odd layers, so the
        // attention layer here is a dense one.
        EXPECT_EQ(m.layers[size_t(i)].experts, i % 2 == 1) << i;
        EXPECT_FALSE(m.layers[size_t(i)].useRope) << i;
    }
    // Twice the hidden size of 64, by the default expansion.
    EXPECT_EQ(m.mamba1.inner, 128);
    EXPECT_EQ(m.mamba1.dtRank, 4); // "auto": 64 / 16
    EXPECT_EQ(m.experts.scoring, ExpertsConfig::Scoring::softmax);
    EXPECT_FALSE(m.experts.normalizeTopK);
    EXPECT_FALSE(m.tieWordEmbeddings);
}
