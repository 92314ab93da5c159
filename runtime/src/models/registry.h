#pragma once

// The architecture table: model_type -> loader.

#include <orvik/model_container.h>

#include <string>
#include <string_view>

namespace orvik {

using ArchitectureLoader = std::shared_ptr<ModelContainer> (*)(const std::string& folder, const std::string& configText,
                                                                const std::string& modelType);

struct Architecture {
    const char* modelType;
    ArchitectureLoader load;
    bool listed; // false for the scripted test backend
};

const Architecture* findArchitecture(std::string_view modelType);

} // namespace orvik
