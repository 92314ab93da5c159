#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

// One secret item of the system's secure credential store.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret, or nullopt when there is no item or the store cannot be read.
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    // Stores `secret`, or removes the item when it is empty; true once the store holds exactly
    // that. Reads and writes take effect in the order they were asked for, so the last one wins.
    virtual QCoro::Task<bool> write(QString secret) = 0;
};
