#pragma once

#include "Models/Json.h"
#include "Models/MessageStats.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <optional>

// One turn of a conversation.
struct Message {
    enum class Role { system, user, assistant };

    QUuid id;
    Role role = Role::user;
    QString content;
    std::optional<QString> thinking;
    std::optional<MessageStats> stats;
    QDateTime date;

    // The stored text of a role, and the role of a text (exact, case-sensitive).
    static QString roleName(Role role);
    static std::optional<Role> roleFromName(const QString& name);

    Json::Value toJson() const;
    static Message fromJson(const Json::Value& value);

    // Texts by canonical equivalence, floats as numbers, dates as instants.
    friend bool operator==(const Message& a, const Message& b);
};

size_t qHash(const Message& message, size_t seed = 0);
