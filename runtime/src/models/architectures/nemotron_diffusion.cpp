// Nemotron-Labs-Diffusion: a Ministral-style decoder (the Llama layout, no biases, rotary with the
// scaling rope_parameters names) whose output head is diffusion_head, its weights under
// "encoder." as the published checkpoint keeps them or "language_model.model." as MLX-VLM's
// conversion writes them. With rope_parameters' llama_4_scaling_beta, queries at position p are
// scaled by 1 + beta * log(1 + floor(p / original_max_position_embeddings)).
//
// The model generates by masked block diffusion, as its own generate() does: blocks of block_size
// tokens seeded with the causal next token, the rest mask_token_id, unmasked over at most
// default_diffusion_steps bidirectional steps wherever the top probability reaches
// default_diffusion_threshold (0.9), then committed causally. A folder whose config asks for
// autoregressive decoding (default_generation_mode "ar", or dlm_paradigm "autoregressive") is
// decoded a token at a time.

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

    bool diffusion = json::stringField(c, "dlm_paradigm", "config.json").value_or("") != "autoregressive";
    if (auto mode = json::stringField(c, "default_generation_mode", "config.json")) {
        if (*mode == "ar" || *mode == "autoregressive")
            diffusion = false;
        else if (*mode != "diffusion" && *mode != "dlm")
            fail("config.json", "default_generation_mode", "must be \"ar\" or \"diffusion\"");
    }
    if (!diffusion)
        return;
    BlockDiffusionConfig& d = m.diffusion;
    d.enabled = true;
    d.maskToken =
        int32_t(json::boundedInt(c, "mask_token_id", "config.json", 0, m.vocabSize - 1, std::nullopt));
    // Every step holds the logits of the whole block.
    d.blockLength = json::boundedInt(c, "block_size", "config.json", 1, 256, 32);
    d.steps = json::boundedInt(c, "default_diffusion_steps", "config.json", 1, 1 << 20, d.blockLength);
    d.threshold = json::numberField(c, "default_diffusion_threshold", "config.json").value_or(0.9);
    if (!(d.threshold > 0 && d.threshold <= 1))
        fail("config.json", "default_diffusion_threshold", "must be above 0 and at most 1");
}

} // namespace orvik::architectures
