#pragma once

// The architecture table: one entry per model_type, listed in list.inc, each described by a
// function in this folder's file for its family. A description reads config.json into a
// ModelConfig: the common fields with the family's defaults, then what sets the type apart from
// the plain pre-norm decoder (norms and where they sit, activation, rotary layout and scaling,
// biases, soft-caps and multipliers, window pattern, tied head, tensor names, experts). Which
// modules are quantized is the folder's own "quantization" section; a description only names the
// matrices, and everything it binds as a vector (norms, biases, sinks) is read dense.

#include "models/config.h"

#include <optional>
#include <simdjson.h>
#include <span>
#include <string>
#include <string_view>

namespace orvik::architectures {

// The objects of config.json a description reads: the root, and the one holding the language
// model's settings (the root, or its "text_config").
struct ConfigSource {
    simdjson::dom::object root;
    simdjson::dom::object text;
    bool nested = false; // `text` is "text_config"
};

using Describe = void (*)(ModelConfig& m, const ConfigSource& source);

struct Entry {
    const char* modelType;
    Describe describe;
};

// The table in list order.
std::span<const Entry> entries();
// The entry of `modelType`, or null.
const Entry* find(std::string_view modelType);

// The values the common fields take when config.json leaves them out; none: required.
struct CommonDefaults {
    std::optional<int64_t> vocabSize, hiddenSize, intermediateSize, numLayers, numHeads;
    std::optional<int64_t> numKVHeads; // none: as many as the query heads
    std::optional<int64_t> headDim;    // none: hidden / heads
    double normEps = 1e-5;
    double ropeTheta = 10000.0;
    bool tied = false;
    const char* activation = "silu";
    bool reluSquared = false; // the family knows "relu2"
    bool xielu = false;       // the family knows "xielu"
    bool perLayerIntermediate =
        false;                // intermediate_size may list a width per layer: left to the description
    bool dynamicRope = false; // "dynamic" rope scaling is dynamic NTK (see parseRope)
};

// Reads the fields every decoder has: sizes, head layout, norm epsilon, tying, attention and MLP
// biases as "attention_bias" and "mlp_bias" say, rope, activation and one plain layer per layer.
// (parseModelConfig reads the end-of-sequence ids and the quantization for every type.) Throws
// ModelError naming config.json and the field.
void readCommon(ModelConfig& m, const ConfigSource& s, const CommonDefaults& d);

// Helpers the descriptions share.
// Every layer attends to the last "sliding_window" positions when the config sets one (Mistral's
// first release, Phi-3); later configs leave it null.
void readUniformWindow(ModelConfig& m, simdjson::dom::object c);
// "layer_types" naming "sliding_attention" or "full_attention" per layer; false when absent.
bool readSlidingLayerTypes(ModelConfig& m, simdjson::dom::object c);
// "partial_rotary_factor" (or rope_parameters'), `fallback` when absent.
void readPartialRotary(ModelConfig& m, simdjson::dom::object c, double fallback);
// "layer_types" with one mixer per known name; false when absent.
bool readLayerMixers(ModelConfig& m, simdjson::dom::object c,
                     std::initializer_list<std::pair<std::string_view, Mixer>> known);
// A positive soft-cap from `key`, `fallback` when absent, 0 when the config sets it null.
double readSoftcap(simdjson::dom::object c, std::string_view key, double fallback);
// The multimodal folders' prefixes, the text model's own first.
void useNestedPrefixes(ModelConfig& m);
// Mamba-2's scan settings as a family's config.json names them, with their defaults (an empty
// headDim key: the default, worked out by the family); time_step_limit is read under that name
// for every family.
struct Mamba2Keys {
    std::string_view heads, headDim, state, groups, conv, convBias, bias;
    int64_t defaultHeads, defaultHeadDim, defaultState, defaultGroups;
};
void readMamba2(ModelConfig& m, simdjson::dom::object c, const Mamba2Keys& keys);

} // namespace orvik::architectures
