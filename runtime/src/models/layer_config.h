#pragma once

// The settings of architectures whose layers go beyond the dense decoder's switches: fused
// projections, recurrent mixers and their layer order, nested language-model folders.

#include "models/config.h"

#include <simdjson.h>

namespace orvik {

// Fills in what `m.modelType` needs from the language model's settings `c`, after the common
// fields are read. Throws ModelError naming config.json and the field at fault.
void applyArchitectureSettings(ModelConfig& m, simdjson::dom::object c);

} // namespace orvik
