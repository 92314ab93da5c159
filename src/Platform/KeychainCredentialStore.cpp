#include "Platform/KeychainCredentialStore.h"

#include <QCoroSignal>
#include <QPointer>
#include <qt6keychain/keychain.h>

KeychainCredentialStore::KeychainCredentialStore(QString service, QString key, QObject* parent)
    : QObject(parent), m_service(std::move(service)), m_key(std::move(key)) {}

std::shared_ptr<CredentialStore> KeychainCredentialStore::hubToken() {
    return std::make_shared<KeychainCredentialStore>(QStringLiteral("OrvikLocal"), QStringLiteral("hfToken"));
}

QCoro::Task<> KeychainCredentialStore::waitForTurn() {
    const quint64 ticket = m_nextTicket++;
    QPointer<KeychainCredentialStore> self(this);
    while (self && m_serving != ticket)
        co_await qCoro(this, &KeychainCredentialStore::turnEnded);
}

void KeychainCredentialStore::endTurn() {
    ++m_serving;
    Q_EMIT turnEnded();
}

namespace {

// Runs a configured job to its end; the job deletes itself afterwards.
QCoro::Task<QKeychain::Error> run(QKeychain::Job* job) {
    job->setInsecureFallback(false);
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
    co_return job->error();
}

} // namespace

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read() {
    QPointer<KeychainCredentialStore> self(this);
    co_await waitForTurn();
    if (!self)
        co_return std::nullopt;
    auto* job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(m_key);
    const QKeychain::Error error = co_await run(job);
    std::optional<QString> secret;
    if (error == QKeychain::NoError)
        secret = job->textData();
    if (self)
        endTurn();
    co_return secret;
}

QCoro::Task<bool> KeychainCredentialStore::write(QString secret) {
    QPointer<KeychainCredentialStore> self(this);
    co_await waitForTurn();
    if (!self)
        co_return false;
    QKeychain::Error error;
    if (secret.isEmpty()) {
        auto* job = new QKeychain::DeletePasswordJob(m_service);
        job->setKey(m_key);
        error = co_await run(job);
        if (error == QKeychain::EntryNotFound)
            error = QKeychain::NoError;
    } else {
        auto* job = new QKeychain::WritePasswordJob(m_service);
        job->setKey(m_key);
        job->setTextData(secret);
        error = co_await run(job);
    }
    if (self)
        endTurn();
    co_return error == QKeychain::NoError;
}
