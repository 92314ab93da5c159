// Baichuan-M1 (baichuan_m1), after the model's own modeling code: the pre-norm decoder with one
// fused self_attn.W_pack ([q; k; v]) and self_attn.o_proj, no biases. The layers listed in
// sliding_window_layers attend to the last sliding_window positions with their own
// num_swa_attention_heads and num_swa_key_value_heads (the others' when absent); every layer's head
// width is hidden_size / its query heads, and its scale 1 / sqrt of that. Before the rotation
// (split halves over the whole head at rope_theta), keys and values go through a causal
// convolution over two positions per key-value head (self_attn.conv_k, conv_v, of conv_window,
// which must be 2). The output head's rows are divided by their lengths; SwiGLU feed-forward.

#include "models/architectures/architecture.h"
#include "models/json.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace orvik::architectures {

namespace {

const std::string kConfig = "config.json";

} // namespace

void baichuanM1(ModelConfig& m, const ConfigSource& s) {
    CommonDefaults d;
    d.normEps = 1e-6;
    readCommon(m, s, d);
    const simdjson::dom::object c = s.text;
    if (json::boundedInt(c, "conv_window", kConfig, 1, 64, std::nullopt) != 2)
        json::fail(kConfig, "conv_window", "must be 2");
    m.keyValueConv = true;
    m.normalizedHead = true;
    m.mlpBias = m.qkvBias = m.outputBias = false;
    m.names.qkv = "self_attn.W_pack";

    auto layers = json::field(c, "sliding_window_layers");
    simdjson::dom::array list;
    if (!layers)
        json::fail(kConfig, "sliding_window_layers", "is missing");
    if (layers->get_array().get(list) != simdjson::SUCCESS)
        json::fail(kConfig, "sliding_window_layers", "must list layer numbers");
    for (auto e : list) {
        int64_t i = 0;
        if (e.get_int64().get(i) != simdjson::SUCCESS || i < 0 || i >= m.numLayers)
            json::fail(kConfig, "sliding_window_layers", "must list layer numbers below num_hidden_layers");
        m.layers[size_t(i)].sliding = true;
    }
    const bool anySliding =
        std::any_of(m.layers.begin(), m.layers.end(), [](const LayerSpec& l) { return l.sliding; });
    if (anySliding)
        m.slidingWindow = json::boundedInt(c, "sliding_window", kConfig, 1, int64_t(1) << 24, std::nullopt);
    m.localRope = m.rope;

    const int64_t swaHeads = json::boundedInt(c, "num_swa_attention_heads", kConfig, 1, 1024, m.numHeads);
    const int64_t swaKV = json::boundedInt(c, "num_swa_key_value_heads", kConfig, 1, swaHeads,
                                           std::min(m.numKVHeads, swaHeads));
    for (auto [heads, kv, field] : {std::tuple{m.numHeads, m.numKVHeads, "num_attention_heads"},
                                    std::tuple{swaHeads, swaKV, "num_swa_attention_heads"}}) {
        if (m.hiddenSize % heads != 0 || (m.hiddenSize / heads) % 2 != 0)
            json::fail(kConfig, field, "must divide hidden_size into heads of an even width");
        if (heads % kv != 0)
            json::fail(kConfig, field, "must be a multiple of its key and value heads");
    }
    for (LayerSpec& layer : m.layers) {
        layer.heads = layer.sliding ? swaHeads : m.numHeads;
        layer.kvHeads = layer.sliding ? swaKV : m.numKVHeads;
        layer.headDim = m.hiddenSize / layer.heads;
        layer.attentionScale = 1.0 / std::sqrt(double(layer.headDim));
    }
    m.headDim = m.hiddenSize / m.numHeads;
    m.attentionScale = 1.0 / std::sqrt(double(m.headDim));
}

} // namespace orvik::architectures
