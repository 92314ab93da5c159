#pragma once

#include "Platform/CredentialStore.h"

#include <QObject>
#include <memory>

// The credential store on QtKeychain (the Secret Service on Linux, the Keychain on macOS). The
// insecure fallback stays off: without a secret service every call fails and nothing is written.
class KeychainCredentialStore : public QObject, public CredentialStore {
    Q_OBJECT
public:
    KeychainCredentialStore(QString service, QString key, QObject* parent = nullptr);

    // The item that holds the Hub access token.
    static std::shared_ptr<CredentialStore> hubToken();

    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<bool> write(QString secret) override;

Q_SIGNALS:
    void turnEnded();

private:
    // Keychain jobs may finish in any order; one at a time keeps the order they were asked in.
    QCoro::Task<> waitForTurn();
    void endTurn();

    QString m_service;
    QString m_key;
    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
};
