#pragma once

// What the scenes over an application model share: a credential store with nothing in it, waiting
// on the event loop, and files written into the application's folder.

#include "Platform/CredentialStore.h"

#include <QByteArray>
#include <QString>
#include <functional>

namespace SceneSupport {

class NoCredentials : public CredentialStore {
public:
    QCoro::Task<std::optional<QString>> read() override { co_return std::nullopt; }
    QCoro::Task<bool> write(QString) override { co_return false; }
};

// Runs the event loop until `done` holds or the time is up; whether it holds.
bool spin(const std::function<bool()>& done, int timeoutMs = 5000);

// Writes `bytes` at `path`, making the folders on the way.
void writeFile(const QString& path, const QByteArray& bytes);

} // namespace SceneSupport
