#pragma once

#include "Models/Json.h"

#include <QtGlobal>
#include <optional>

// How one reply is sampled. The record keeps whatever it is given: no ranges, no clamping.
struct GenerationParams {
    float temperature = 0.7f;
    float topP = 0.95f;
    std::optional<float> repetitionPenalty;
    std::optional<qint64> maxTokens;
    std::optional<quint64> seed;

    Json::Value toJson() const;
    // Throws Json::Error for a missing or null temperature or topP, or a value that does not fit.
    static GenerationParams fromJson(const Json::Value& value);

    // Floats compare as numbers: -0 equals +0, NaN equals nothing.
    friend bool operator==(const GenerationParams&, const GenerationParams&) = default;
};

size_t qHash(const GenerationParams& params, size_t seed = 0);
