#pragma once

#include <QString>

#include <optional>

class InferenceEngine {
public:
    // The context window of a model folder: "max_position_embeddings" of its "config.json", or
    // the same key under "text_config"; nullopt when neither is a whole number. Bound to no thread.
    static std::optional<qint64> readContextWindow(const QString& directory);
};
