// Apertus: the pre-norm decoder with its norms named attention_layernorm and
// feedforward_layernorm, queries and keys RMS-normed per head before the rotation (split halves),
// and a feed-forward block without a gate: down(xIELU(up x)), xIELU taking each layer's own
// scalars mlp.act_fn.{alpha_p, alpha_n} (through softplus) and {beta, eps}. No MLP biases (the
// model has none, whatever mlp_bias says); attention_bias on every attention matrix. Rope:
// rope_theta 12e6 and, when the config names no scaling, llama3 scaling by 8 from 8192 positions,
// as transformers defaults it. An untied head.

#include "models/architectures/architecture.h"
#include "models/json.h"

namespace orvik::architectures {

void apertus(ModelConfig& m, const ConfigSource& s) {
    CommonDefaults d;
    d.ropeTheta = 12000000.0;
    d.activation = "xielu";
    d.xielu = true;
    readCommon(m, s, d);
    const simdjson::dom::object c = s.text;
    if (!json::field(c, "rope_scaling") && !json::field(c, "rope_parameters")) {
        m.rope.scaling = RopeConfig::Scaling::llama3;
        m.rope.factor = 8.0;
        m.rope.lowFreqFactor = 1.0;
        m.rope.highFreqFactor = 4.0;
        m.rope.originalMaxPositions = 8192.0;
    }
    m.mlpBias = false;
    m.qkNorm = true;
    m.gatedMlp = false;
    m.names.inputNorm = "attention_layernorm";
    m.names.postAttentionNorm = "feedforward_layernorm";
}

} // namespace orvik::architectures
