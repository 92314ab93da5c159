/*
 * Declares the loader of scripted model folders, and the model type under which their containers
 * are known.
 */
#pragma once

#include <orvik/scripted_model.h>

namespace orvik {

inline constexpr const char* kScriptedModelType = scripted::kModelType;

std::shared_ptr<ModelContainer> loadScriptedModel(const std::string& folder, const std::string& configText,
                                                  const std::string& modelType);

} // namespace orvik
