#pragma once

#include "Models/Message.h"

#include <QDateTime>
#include <QUuid>

namespace TestSupport {

// A message with a fresh id, dated now.
inline Message message(Message::Role role, const QString& content) {
    Message m;
    m.id = QUuid::createUuid();
    m.role = role;
    m.content = content;
    m.date = QDateTime::currentDateTimeUtc();
    return m;
}
inline Message user(const QString& content) {
    return message(Message::Role::user, content);
}
inline Message assistant(const QString& content) {
    return message(Message::Role::assistant, content);
}

} // namespace TestSupport
