#pragma once

#include "Models/GenerationParams.h"
#include "Models/Json.h"
#include "Models/Message.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

// One chat thread; stored as one file named by its id.
struct Conversation {
    QUuid id;
    QString title;
    // Empty while the messages are packed.
    QList<Message> messages;
    std::optional<QString> modelID;
    std::optional<QString> systemPrompt;
    GenerationParams params;
    bool pinned = false;
    QDateTime createdAt;
    QDateTime updatedAt;
    // The messages as the file held them, its UTF-8 JSON array, until unpack() decodes them into
    // `messages`: kept as their text, a list of conversations takes about half the memory of its
    // decoded messages. Null when the messages are decoded.
    QByteArray packedMessages;

    bool isPacked() const { return !packedMessages.isNull(); }
    // Decodes packed messages into `messages`; false, the conversation left as it was, when they
    // do not decode.
    bool unpack();
    // The messages, decoded from the packed text when packed (nothing is kept); nullopt when they
    // do not decode.
    std::optional<QList<Message>> readMessages() const;

    // Packed messages are written back as the text they were read as.
    Json::Value toJson() const;
    // A value read with its messages left encoded (Json::parse(bytes, "messages")) gives packed
    // messages; any other is decoded whole.
    static Conversation fromJson(const Json::Value& value);

    // Packed or not, by the messages they hold.
    friend bool operator==(const Conversation& a, const Conversation& b);
};

size_t qHash(const Conversation& conversation, size_t seed = 0);
