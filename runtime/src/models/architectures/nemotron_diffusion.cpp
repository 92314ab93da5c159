// Nemotron-Labs-Diffusion: a Ministral-style decoder (the Llama layout, no biases, rotary with the
// scaling rope_parameters names) whose output head is diffusion_head, its weights under
// "encoder." as the published checkpoint keeps them or "language_model.model." as MLX-VLM's
// conversion writes them. With rope_parameters' llama_4_scaling_beta, queries at position p are
// scaled by 1 + beta * log(1 + floor(p / original_max_position_embeddings)). The same weights
// decode autoregressively, the config's default_generation_mode "ar" and the form the runtime
// runs; the masked block-diffusion decode is not offered.

#include "models/architectures/architecture.h"
#include "models/json.h"

namespace orvik::architectures {

using json::fail;

void nemotronLabsDiffusion(ModelConfig& m, const ConfigSource& s) {
    readCommon(m, s, {.ropeTheta = 1e6});
    const simdjson::dom::object c = s.text;
    m.qkvBias = m.outputBias = m.mlpBias = false;
    m.names.head = "diffusion_head";
    m.weightPrefixes = {"language_model.model.", "encoder."};
    if (auto params = json::objectField(c, "rope_parameters", "config.json")) {
        if (auto beta = json::numberField(*params, "llama_4_scaling_beta", "config.json")) {
            if (!(*beta >= 0 && *beta < 1e3))
                fail("config.json", "llama_4_scaling_beta", "must be between 0 and 1000");
            const double period =
                json::numberField(*params, "original_max_position_embeddings", "config.json").value_or(0);
            if (!(period >= 1))
                fail("config.json", "original_max_position_embeddings",
                     "is needed with llama_4_scaling_beta, and must be at least 1");
            m.queryPositionBeta = *beta;
            m.queryPositionPeriod = period;
        }
    }
}

} // namespace orvik::architectures
