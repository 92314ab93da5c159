#include "Engine/EngineValues.h"

EngineError EngineError::modelDirectoryInvalid(const QString& directory) {
    return {Kind::ModelDirectoryInvalid,
            QStringLiteral("The model folder is missing required files (config.json, weights, tokenizer): ") +
                directory};
}

EngineError EngineError::loadFailed(const QString& repoID, const QString& underlying) {
    return {Kind::LoadFailed, QStringLiteral("Could not load ") + repoID + QStringLiteral(": ") + underlying};
}

EngineError EngineError::unsupportedArchitecture(const QString& architecture) {
    return {Kind::UnsupportedArchitecture,
            QStringLiteral("This model's architecture \u201C") + architecture +
                QStringLiteral("\u201D is not supported by the MLX engine yet.")};
}

EngineError EngineError::outOfMemory(const QString& repoID) {
    return {Kind::OutOfMemory,
            QStringLiteral("Not enough memory to load ") + repoID +
                QStringLiteral(". Try a smaller quantization (e.g. 4-bit) or a smaller model.")};
}

EngineError EngineError::noModelLoaded() {
    return {Kind::NoModelLoaded, QStringLiteral("No model is loaded. Load a model from the Library first.")};
}

QString rawValue(GenerationFinishReason reason) {
    switch (reason) {
    case GenerationFinishReason::Stop:
        return QStringLiteral("stop");
    case GenerationFinishReason::Length:
        return QStringLiteral("length");
    case GenerationFinishReason::Cancelled:
        return QStringLiteral("cancelled");
    }
    return {};
}

std::optional<GenerationFinishReason> generationFinishReasonFromRaw(const QString& raw) {
    for (auto reason :
         {GenerationFinishReason::Stop, GenerationFinishReason::Length, GenerationFinishReason::Cancelled})
        if (raw == rawValue(reason))
            return reason;
    return std::nullopt;
}
