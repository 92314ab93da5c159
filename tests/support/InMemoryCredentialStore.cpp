#include "support/InMemoryCredentialStore.h"

#include <QCoroSignal>

QCoro::Task<std::optional<QString>> InMemoryCredentialStore::read() {
    ++reads;
    if (holdAnswers)
        co_await qCoro(this, &InMemoryCredentialStore::released);
    if (failReads)
        co_return std::nullopt;
    co_return item;
}

QCoro::Task<bool> InMemoryCredentialStore::write(QString secret) {
    writes.append(secret);
    if (holdAnswers)
        co_await qCoro(this, &InMemoryCredentialStore::released);
    if (failWrites)
        co_return false;
    if (secret.isEmpty())
        item.reset();
    else
        item = secret;
    co_return true;
}
