#pragma once

#include "Models/GenerationParams.h"
#include "Models/Json.h"
#include "Models/Message.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

// One chat thread; stored as one file named by its id.
struct Conversation {
    QUuid id;
    QString title;
    QList<Message> messages;
    std::optional<QString> modelID;
    std::optional<QString> systemPrompt;
    GenerationParams params;
    bool pinned = false;
    QDateTime createdAt;
    QDateTime updatedAt;

    Json::Value toJson() const;
    static Conversation fromJson(const Json::Value& value);

    friend bool operator==(const Conversation& a, const Conversation& b);
};

size_t qHash(const Conversation& conversation, size_t seed = 0);
