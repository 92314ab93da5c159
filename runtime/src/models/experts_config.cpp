/*
 * Turns the expert settings of a parsed config object into m.experts and a flag on each layer,
 * with a separate reader per routing scheme. The readers write into m as they go and throw at the
 * first value they refuse, so a failed read can leave m partly filled. They rely on m.numLayers
 * and m.layers being set beforehand, and some also on m.intermediateSize or m.expertsLayout. The
 * sparse mixer reader builds on the every-layer softmax reader and then replaces its scoring.
 */
#include "models/experts_config.h"

#include "models/json.h"

#include <algorithm>

namespace orvik {

namespace {

const std::string kConfig = "config.json";

// A missing key gives an empty list, the same as an empty list in the file. A value that is not a
// list, or an entry that is not an integer, is an error; checking the range is left to the caller.
std::vector<int64_t> intList(simdjson::dom::object c, std::string_view key) {
    std::vector<int64_t> out;
    auto value = json::field(c, key);
    if (!value)
        return out;
    simdjson::dom::array a;
    if (value->get_array().get(a) != simdjson::SUCCESS)
        json::fail(kConfig, key, "must be a list of layer numbers");
    for (auto e : a) {
        int64_t i;
        if (e.get_int64().get(i) != simdjson::SUCCESS)
            json::fail(kConfig, key, "must be a list of layer numbers");
        out.push_back(i);
    }
    return out;
}

// How many experts there are (under `countKey`) and how many each token chooses, at most all.
void readExpertCounts(simdjson::dom::object c, ExpertsConfig& e, std::string_view countKey) {
    e.count = json::boundedInt(c, countKey, kConfig, 1, 4096, std::nullopt);
    e.perToken = json::boundedInt(c, "num_experts_per_tok", kConfig, 1, 4096, std::nullopt);
    // Both reads above are bounded only by 4096, so 8 experts with 16 per token would pass each of
    // them alone.
    if (e.perToken > e.count)
        json::fail(kConfig, "num_experts_per_tok",
                   "must not exceed " + std::string(countKey) + " (" + std::to_string(e.count) + ")");
}

} // namespace

void readGroupedSigmoidExperts(simdjson::dom::object c, ModelConfig& m, bool markLayers) {
    ExpertsConfig& e = m.experts;
    // Without this key m.experts and the layer flags stay as the caller left them.
    if (!json::field(c, "n_routed_experts"))
        return; // dense throughout
    e.count = json::boundedInt(c, "n_routed_experts", kConfig, 1, 4096, std::nullopt);
    e.perToken = json::boundedInt(c, "num_experts_per_tok", kConfig, 1, 4096, std::nullopt);
    e.intermediate = json::boundedInt(c, "moe_intermediate_size", kConfig, 1, int64_t(1) << 20, std::nullopt);
    const int64_t shared = json::boundedInt(c, "n_shared_experts", kConfig, 0, 64, 0);
    // The shared experts are treated as one block of their summed width: 2 of them at 1024 give
    // 2048, and none gives 0.
    e.sharedIntermediate = shared * e.intermediate;
    e.normalizeTopK = json::boolField(c, "norm_topk_prob", kConfig).value_or(true);
    e.scoring = ExpertsConfig::Scoring::sigmoid;
    // An absent name counts as sigmoid, so only a config that names another function is refused.
    if (const std::string f = json::stringField(c, "scoring_func", kConfig).value_or("sigmoid");
        f != "sigmoid")
        json::fail(kConfig, "scoring_func", "\"" + f + "\" is not supported");
    if (const std::string f = json::stringField(c, "topk_method", kConfig).value_or("noaux_tc");
        f != "noaux_tc")
        json::fail(kConfig, "topk_method", "\"" + f + "\" is not supported");
    e.routedScaling = json::numberField(c, "routed_scaling_factor", kConfig).value_or(1.0);
    // The range is negated so that a NaN, which fails both comparisons, ends in the error along
    // with zero, negatives and anything from 1e6 up.
    if (!(e.routedScaling > 0 && e.routedScaling < 1e6))
        json::fail(kConfig, "routed_scaling_factor", "must be positive");
    e.groups = json::boundedInt(c, "n_group", kConfig, 1, 4096, 1);
    // Equal groups are what make count / groups below the exact size of each one.
    if (e.count % e.groups != 0)
        json::fail(kConfig, "n_group", "does not divide n_routed_experts (" + std::to_string(e.count) + ")");
    e.topKGroups = json::boundedInt(c, "topk_group", kConfig, 1, 4096, 1);
    if (e.topKGroups > e.groups)
        json::fail(kConfig, "topk_group", "must not exceed n_group (" + std::to_string(e.groups) + ")");
    // Only experts in the chosen groups can be picked: 256 experts in 8 groups with 4 chosen leave
    // 4 * 32 = 128. With the default of one group the limit is the full count.
    const int64_t reachable = e.topKGroups * (e.count / e.groups);
    if (e.perToken > reachable)
        json::fail(kConfig, "num_experts_per_tok",
                   "must not exceed the " + std::to_string(reachable) +
                       " experts of the topk_group best groups");
    // m.experts is complete by now; only the marking is left to the caller.
    if (!markLayers)
        return;
    const int64_t firstDense = json::boundedInt(c, "first_k_dense_replace", kConfig, 0, 1024, 0);
    const int64_t frequency = json::boundedInt(c, "moe_layer_freq", kConfig, 1, 1024, 1);
    // The frequency counts from layer 0, not from the first routed layer: firstDense 3 and
    // frequency 2 route layers 4, 6, 8 and so on. Dense layers are written as false, so earlier
    // flags do not survive.
    for (int64_t i = 0; i < m.numLayers; ++i)
        m.layers[size_t(i)].experts = i >= firstDense && i % frequency == 0;
}

void readChosenSoftmaxExperts(simdjson::dom::object c, ModelConfig& m) {
    ExpertsConfig& e = m.experts;
    // Every layer routes; the weights are the softmax of the chosen experts' logits.
    readExpertCounts(c, e, "num_local_experts");
    // The experts take the width of the model's ordinary feed-forward block, so m.intermediateSize
    // must be set before this call.
    e.intermediate = m.intermediateSize;
    e.scoring = ExpertsConfig::Scoring::softmaxTopK;
    e.swigluLimit = json::numberField(c, "swiglu_limit", kConfig).value_or(7.0);
    if (!(e.swigluLimit > 0))
        json::fail(kConfig, "swiglu_limit", "must be positive");
    for (LayerSpec& layer : m.layers)
        layer.experts = true;
}

void readSoftmaxExperts(simdjson::dom::object c, ModelConfig& m) {
    ExpertsConfig& e = m.experts;
    readExpertCounts(c, e, "num_experts");
    e.intermediate = json::boundedInt(c, "moe_intermediate_size", kConfig, 1, int64_t(1) << 20, std::nullopt);
    // Absent means not renormalised here, unlike in the shared-gate and sigmoid readers, where the
    // default is true.
    e.normalizeTopK = json::boolField(c, "norm_topk_prob", kConfig).value_or(false);
    e.scoring = ExpertsConfig::Scoring::softmax;
    // A layer routes through experts unless listed as dense, on every `decoder_sparse_step`-th layer.
    const int64_t step = json::boundedInt(c, "decoder_sparse_step", kConfig, 1, 1024, 1);
    const std::vector<int64_t> denseLayers = intList(c, "mlp_only_layers");
    // An index outside the model would match nothing in the search below and pass unnoticed, so it
    // is refused here.
    for (int64_t i : denseLayers)
        if (i < 0 || i >= m.numLayers)
            json::fail(kConfig, "mlp_only_layers",
                       "names layer " + std::to_string(i) + ", which the model lacks");
    // The step counts layers from one: step 2 routes layers 1, 3, 5, whereas a frequency of 2 in
    // the grouped reader gives 0, 2, 4. A listing as dense wins over the step.
    for (int64_t i = 0; i < m.numLayers; ++i)
        m.layers[size_t(i)].experts =
            (i + 1) % step == 0 && std::find(denseLayers.begin(), denseLayers.end(), i) == denseLayers.end();
}

void readSharedGateExperts(simdjson::dom::object c, ModelConfig& m, bool everyLayer, bool sparseStep) {
    // Read without bounds first, so that a missing or zero count can mean a dense model. When
    // everyLayer is set, the bounded read below refuses such a count instead.
    const int64_t count = json::intField(c, "num_experts", kConfig).value_or(0);
    if (count <= 0 && !everyLayer)
        return;
    ExpertsConfig& e = m.experts;
    e.count = json::boundedInt(c, "num_experts", kConfig, 1, 4096, std::nullopt);
    // The upper bound is the count just read, which replaces the check in readExpertCounts, so
    // these two reads must keep their order.
    e.perToken = json::boundedInt(c, "num_experts_per_tok", kConfig, 1, e.count, std::nullopt);
    e.intermediate = json::boundedInt(c, "moe_intermediate_size", kConfig, 1, int64_t(1) << 20, std::nullopt);
    e.sharedIntermediate =
        json::boundedInt(c, "shared_expert_intermediate_size", kConfig, 0, int64_t(1) << 20, 0);
    e.normalizeTopK = json::boolField(c, "norm_topk_prob", kConfig).value_or(true);
    e.scoring = ExpertsConfig::Scoring::softmax;
    // No dense layers and a step of 1 are the starting point, so without sparseStep the last loop
    // marks every layer.
    std::vector<bool> dense(size_t(m.numLayers), false);
    int64_t step = 1;
    if (sparseStep) {
        step = json::boundedInt(c, "decoder_sparse_step", kConfig, 1, 1024, 1);
        if (auto only = json::field(c, "mlp_only_layers")) {
            simdjson::dom::array a;
            if (only->get_array().get(a) != simdjson::SUCCESS)
                json::fail(kConfig, "mlp_only_layers", "must list layer indices");
            for (auto entry : a) {
                int64_t i;
                if (entry.get_int64().get(i) != simdjson::SUCCESS || i < 0 || i >= m.numLayers)
                    json::fail(kConfig, "mlp_only_layers", "holds an index that is not a layer");
                // The index was checked just above, and a repeated one merely sets the same flag
                // again.
                dense[size_t(i)] = true;
            }
        }
    }
    for (int64_t i = 0; i < m.numLayers; ++i)
        m.layers[size_t(i)].experts = !dense[size_t(i)] && (i + 1) % step == 0;
}

void readEveryLayerSoftmaxExperts(simdjson::dom::object c, ModelConfig& m, std::string_view countKey,
                                  std::string_view normalizeKey, bool normalizeDefault) {
    ExpertsConfig& e = m.experts;
    readExpertCounts(c, e, countKey);
    e.intermediate = m.intermediateSize;
    e.scoring = ExpertsConfig::Scoring::softmax;
    // With an empty key the default holds whatever the file says, since no field is looked up.
    e.normalizeTopK = normalizeKey.empty()
                          ? normalizeDefault
                          : json::boolField(c, normalizeKey, kConfig).value_or(normalizeDefault);
    for (LayerSpec& layer : m.layers)
        layer.experts = true;
}

void readSparseMixerExperts(simdjson::dom::object c, ModelConfig& m) {
    // This call sets softmax scoring, so the sparse mixer scoring has to be assigned after it.
    readEveryLayerSoftmaxExperts(c, m, "num_local_experts", "", false);
    ExpertsConfig& e = m.experts;
    // The shared count check accepts any number up to the expert count, but this router takes
    // exactly two.
    if (e.perToken != 2)
        json::fail(kConfig, "num_experts_per_tok", "must be 2 for the sparse mixer router");
    e.scoring = ExpertsConfig::Scoring::sparseMixer;
    e.jitterEps = json::numberField(c, "router_jitter_noise", kConfig).value_or(0.01);
    if (!(e.jitterEps >= 0 && e.jitterEps < 1))
        json::fail(kConfig, "router_jitter_noise", "must be at least 0 and below 1");
}

void readBiasedSigmoidExperts(simdjson::dom::object c, ModelConfig& m) {
    ExpertsConfig& e = m.experts;
    readExpertCounts(c, e, "num_experts");
    e.intermediate = json::boundedInt(c, "moe_intermediate_size", kConfig, 1, int64_t(1) << 20, std::nullopt);
    e.scoring = ExpertsConfig::Scoring::sigmoid;
    e.normalizeTopK = json::boolField(c, "norm_topk_prob", kConfig).value_or(true);
    // No other reader here sets the epsilon; they keep the value already in m.experts.
    e.normalizeEpsilon = 1e-6;
    e.routedScaling = json::numberField(c, "routed_scaling_factor", kConfig).value_or(1.0);
    if (!(e.routedScaling > 0 && e.routedScaling < 1e6))
        json::fail(kConfig, "routed_scaling_factor", "must be positive");
    // Emptying the layout entry is how the setting switches the bias off, so the layout must be
    // filled in before this call; assigning it later would bring the bias back.
    if (!json::boolField(c, "use_expert_bias", kConfig).value_or(true))
        m.expertsLayout.correctionBias.clear();
    // The bound is the layer count itself, so a fully dense model is accepted. With 2 dense layers
    // of 6, layers 2 to 5 route.
    const int64_t dense = json::boundedInt(c, "num_dense_layers", kConfig, 0, m.numLayers, 2);
    for (int64_t i = 0; i < m.numLayers; ++i)
        m.layers[size_t(i)].experts = i >= dense;
}

} // namespace orvik
