// MiniMax (transformers' MiniMaxForCausalLM, MiniMax-Text-01): layers whose mixer is softmax
// attention ("full_attention": q_proj, k_proj, v_proj, o_proj, rotary in the split-halves layout
// over partial_rotary_factor of each head) or lightning attention ("linear_attention", see
// models/lightning_attention.h: self_attn.{qkv_proj, output_gate, norm, out_proj}) by
// "layer_types", alternating from a full layer when absent. The residual stream is the normed
// one: each block adds its output times a beta factor to its input norm times an alpha factor
// (full_attn_, linear_attn_ and mlp_alpha_factor / _beta_factor). Every feed-forward block is
// Mixtral's: block_sparse_moe.gate's softmax over all num_local_experts, the chosen
// num_experts_per_tok renormalised, experts stacked as block_sparse_moe.switch_mlp. A
// sliding_window, when set, applies to the full layers. Final norm norm; untied unless the
// config says so.

#include "models/architectures/architecture.h"
#include "models/experts_config.h"
#include "models/json.h"

#include <cmath>

namespace orvik::architectures {

using json::fail;
using simdjson::dom::object;

namespace {

const std::string kConfig = "config.json";

double factor(object c, std::string_view key) {
    const double v = json::numberField(c, key, kConfig).value_or(1.0);
    if (!(std::abs(v) < 1e6))
        fail(kConfig, key, "must be a number between -1e6 and 1e6");
    return v;
}

} // namespace

void minimax(ModelConfig& m, const ConfigSource& s) {
    readCommon(m, s, {.ropeTheta = 1e6});
    const object c = s.text;
    m.qkvBias = m.outputBias = m.mlpBias = false;
    readUniformWindow(m, c);
    readPartialRotary(m, c, 1.0);
    for (size_t i = 0; i < m.layers.size(); ++i)
        m.layers[i].mixer = i % 2 == 0 ? Mixer::attention : Mixer::lightning;
    readLayerMixers(m, c, {{"full_attention", Mixer::attention}, {"linear_attention", Mixer::lightning}});
    m.normedResidual = true;
    const double fullAlpha = factor(c, "full_attn_alpha_factor"),
                 fullBeta = factor(c, "full_attn_beta_factor");
    const double linearAlpha = factor(c, "linear_attn_alpha_factor"),
                 linearBeta = factor(c, "linear_attn_beta_factor");
    for (LayerSpec& layer : m.layers) {
        const bool full = layer.mixer == Mixer::attention;
        layer.mixerAlpha = full ? fullAlpha : linearAlpha;
        layer.mixerBeta = full ? fullBeta : linearBeta;
    }
    m.feedForwardAlpha = factor(c, "mlp_alpha_factor");
    m.feedForwardBeta = factor(c, "mlp_beta_factor");
    m.expertsLayout.block = "block_sparse_moe";
    readEveryLayerSoftmaxExperts(c, m, "num_local_experts", "", true);
}

} // namespace orvik::architectures
