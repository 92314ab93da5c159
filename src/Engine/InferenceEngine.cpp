#include "Engine/InferenceEngine.h"

#include "Hub/ModelFolder.h"

std::optional<qint64> InferenceEngine::readContextWindow(const QString& directory) {
    const std::optional<Json::Value> config = ModelFolder::readConfigObject(directory);
    if (!config)
        return std::nullopt;
    const Json::Object& top = config->toObject();
    if (std::optional<qint64> window = ModelFolder::integerField(top, "max_position_embeddings"))
        return window;
    const Json::Value* text = top.find("text_config");
    if (text && text->type() == Json::Value::Type::Object)
        return ModelFolder::integerField(text->toObject(), "max_position_embeddings");
    return std::nullopt;
}
