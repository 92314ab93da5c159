#pragma once

// Reading the mixture-of-experts settings of config.json: fills m.experts and marks the layers
// that route through experts. `c` is the object holding the text model's settings. Each throws
// ModelError naming config.json and the inconsistent field.

#include "models/config.h"

#include <simdjson.h>

namespace orvik {

// "num_experts" under a softmax over all of them, on every decoder_sparse_step-th layer except
// mlp_only_layers (Qwen 3 MoE).
void readSoftmaxExperts(simdjson::dom::object c, ModelConfig& m);
// As readSoftmaxExperts with a gated shared expert, when "num_experts" names some or
// `everyLayer`; `sparseStep` reads decoder_sparse_step and mlp_only_layers, else every layer
// routes (Qwen3-Next, Qwen 3.5).
void readSharedGateExperts(simdjson::dom::object c, ModelConfig& m, bool everyLayer, bool sparseStep);
// Sigmoid scores chosen with a correction bias among the best groups, shared experts, and dense
// layers first; dense throughout without "n_routed_experts" (DeepSeek-V3). Without `markLayers`
// the description marks the layers that route itself.
void readGroupedSigmoidExperts(simdjson::dom::object c, ModelConfig& m, bool markLayers = true);
// "num_local_experts" in every layer, the softmax over the chosen, a clamped SwiGLU (gpt-oss).
void readChosenSoftmaxExperts(simdjson::dom::object c, ModelConfig& m);
// Experts as wide as "intermediate_size" in every layer, `countKey` of them, under a softmax over
// all of them, the chosen renormalised when `normalizeKey` says (or always when it is empty:
// Mixtral, OLMoE).
void readEveryLayerSoftmaxExperts(simdjson::dom::object c, ModelConfig& m, std::string_view countKey,
                                  std::string_view normalizeKey, bool normalizeDefault);
// Sigmoid scores chosen with "expert_bias" (when "use_expert_bias"), renormalised, scaled by
// "routed_scaling_factor", after "num_dense_layers" dense layers (LFM2-MoE).
void readBiasedSigmoidExperts(simdjson::dom::object c, ModelConfig& m);
// Two of "num_local_experts" in every layer, chosen by the sparse mixer within
// "router_jitter_noise" (PhiMoE).
void readSparseMixerExperts(simdjson::dom::object c, ModelConfig& m);

} // namespace orvik
