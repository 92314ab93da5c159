#pragma once

#include "Platform/CredentialStore.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Writes one credential store item one value at a time: a write is sent only once the one
// before it has ended, and of the values asked for meanwhile only the newest is sent. So the
// item ends up holding the last value asked for, in whatever order the store finishes its jobs
// (the system's store may run them in parallel). Writes asked for go on after the writer is
// destroyed. Main thread only.
class CredentialWriter {
public:
    explicit CredentialWriter(std::shared_ptr<CredentialStore> store);

    // Stores `secret` (an empty one removes the item). `done`, when given, is told whether the
    // store took the value; a value overtaken before it was sent is told false.
    void write(QString secret, std::function<void(bool stored)> done = {});

    // True while a write is under way or waiting.
    bool isBusy() const;

private:
    struct Pending {
        QString secret;
        std::function<void(bool)> done;
    };
    struct State {
        std::shared_ptr<CredentialStore> store;
        std::optional<Pending> waiting;
        bool sending = false;
    };
    static QCoro::Task<> send(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};
