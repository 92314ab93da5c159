#include "Services/AppSettings.h"

#include "Platform/KeychainCredentialStore.h"

#include <QPointer>

namespace {

template <typename T>
void detach(QCoro::Task<T>&&) {} // the coroutine runs on by itself and frees itself when done

} // namespace

AppSettings::AppSettings(std::shared_ptr<CredentialStore> store, QObject* parent)
    : SettingsDocument(QStringLiteral("settings"), parent),
      m_store(store ? std::move(store) : KeychainCredentialStore::hubToken()), m_writer(m_store) {
    // A token in the file was left there by an older version.
    if (read() && !hfToken().isEmpty())
        moveTokenIntoStore(hfToken());
    else
        detach(readStoredToken());
}

AppSettings::~AppSettings() = default;

void AppSettings::moveTokenIntoStore(const QString& token) {
    // Only once the store holds it may the file lose it; otherwise the next start tries again.
    QPointer<AppSettings> self(this);
    m_writer.write(token, [self](bool stored) {
        if (stored && self)
            self->write();
    });
}

QCoro::Task<> AppSettings::readStoredToken() {
    QPointer<AppSettings> self(this);
    std::shared_ptr<CredentialStore> store = m_store;
    const std::optional<QString> token = co_await store->read();
    if (!self || m_tokenAssigned || !token)
        co_return;
    hfToken.hold(*token);
}

void AppSettings::storeToken(const QString& token) {
    m_tokenAssigned = true;
    m_writer.write(token);
}
