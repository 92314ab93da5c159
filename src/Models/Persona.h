#pragma once

#include "Models/GenerationParams.h"
#include "Models/Json.h"

#include <QString>
#include <QUuid>
#include <optional>

// A named preset for starting a conversation.
struct Persona {
    QUuid id;
    QString name;
    QString systemPrompt;
    std::optional<QString> preferredModelID;
    std::optional<GenerationParams> params;

    Json::Value toJson() const;
    static Persona fromJson(const Json::Value& value);

    friend bool operator==(const Persona& a, const Persona& b);
};

size_t qHash(const Persona& persona, size_t seed = 0);
