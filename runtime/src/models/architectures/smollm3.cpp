// SmolLM3: the Llama layout (see llama.cpp), tied by default, with some layers that skip rotary:
// "no_rope_layers" marks each layer 1 (rotary) or 0 (none); older configs give every
// no_rope_layer_interval-th layer none.

#include "models/architectures/architecture.h"
#include "models/json.h"

namespace orvik::architectures {

void smollm3(ModelConfig& m, const ConfigSource& s) {
    CommonDefaults d;
    d.tied = true;
    readCommon(m, s, d);
    const simdjson::dom::object c = s.text;
    if (auto list = json::field(c, "no_rope_layers")) {
        size_t i = 0;
        for (auto e : json::layerList(*list, "no_rope_layers", "config.json", m.numLayers))
            m.layers[i++].useRope = e.type() == simdjson::dom::element_type::INT64 && int64_t(e) != 0;
    } else {
        const int64_t interval = json::boundedInt(c, "no_rope_layer_interval", "config.json", 1, 1024, 4);
        for (int64_t i = 0; i < m.numLayers; ++i)
            m.layers[size_t(i)].useRope = (i + 1) % interval != 0;
    }
}

} // namespace orvik::architectures
