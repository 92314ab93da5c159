#pragma once

// Reading the mixture-of-experts settings of config.json.

#include "models/config.h"

#include <simdjson.h>
#include <string_view>

namespace orvik {

// Fills m.experts and marks the layers that route through experts, for the architectures that
// have them (a no-op for the others). `c` is the object holding the text model's settings.
// Throws ModelError naming config.json and the inconsistent field.
void parseExpertsConfig(std::string_view modelType, simdjson::dom::object c, ModelConfig& m);

} // namespace orvik
