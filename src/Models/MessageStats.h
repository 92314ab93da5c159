#pragma once

#include "Models/Json.h"

#include <QtGlobal>

// The figures kept with a finished reply.
struct MessageStats {
    double timeToFirstToken = 0; // seconds
    double tokensPerSecond = 0;
    qint64 promptTokenCount = 0;
    qint64 generationTokenCount = 0;
    qint64 peakMemoryBytes = 0;

    Json::Value toJson() const;
    static MessageStats fromJson(const Json::Value& value);

    friend bool operator==(const MessageStats&, const MessageStats&) = default;
};

size_t qHash(const MessageStats& stats, size_t seed = 0);
