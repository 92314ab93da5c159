#include "Platform/CredentialWriter.h"

#include <utility>

CredentialWriter::CredentialWriter(std::shared_ptr<CredentialStore> store)
    : m_state(std::make_shared<State>()) {
    m_state->store = std::move(store);
}

void CredentialWriter::write(QString secret, std::function<void(bool)> done) {
    if (m_state->waiting && m_state->waiting->done)
        m_state->waiting->done(false);
    m_state->waiting = Pending{std::move(secret), std::move(done)};
    if (!m_state->sending) {
        // Runs until its first wait on the store and then on by itself. Started here rather than
        // a turn later (spawnDetached): a token set just before the application quits is still
        // handed to the store.
        QCoro::Task<> sending = send(m_state);
        Q_UNUSED(sending);
    }
}

bool CredentialWriter::isBusy() const {
    return m_state->sending || m_state->waiting.has_value();
}

QCoro::Task<> CredentialWriter::send(std::shared_ptr<State> state) {
    state->sending = true;
    while (state->waiting) {
        Pending next = std::move(*state->waiting);
        state->waiting.reset();
        const bool stored = co_await state->store->write(next.secret);
        if (next.done)
            next.done(stored);
    }
    state->sending = false;
}
