#pragma once

#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "support/InMemoryCredentialStore.h"

#include <QDir>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <memory>

namespace ViewsFixture {

// An application model over an empty application folder, with no network and no keyring.
inline std::unique_ptr<AppModel> makeApp() {
    QDir(AppDirectory::path()).removeRecursively();
    QDir().mkpath(AppDirectory::path());
    AppModel::Environment env;
    env.credentials = std::make_shared<InMemoryCredentialStore>();
    env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
    return std::make_unique<AppModel>(env);
}

inline Conversation conversation(const QString& title, const QDateTime& updatedAt, bool pinned = false,
                                 const QStringList& messages = {}) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = title;
    c.pinned = pinned;
    c.createdAt = c.updatedAt = updatedAt;
    for (const auto& text : messages) {
        Message m;
        m.id = QUuid::createUuid();
        m.role = Message::Role::user;
        m.content = text;
        m.date = updatedAt;
        c.messages.append(m);
    }
    return c;
}

// A fixed "now" in the local zone, midday so that hours either way stay on the same day.
inline QDateTime fixedNow() {
    return QDateTime(QDate(2026, 6, 10), QTime(12, 0));
}

} // namespace ViewsFixture
