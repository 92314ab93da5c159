#include "Concurrency/CancellationToken.h"

#include "Errors/AppError.h"

#include <QtGlobal>
#include <atomic>
#include <map>
#include <mutex>

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : d(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::map<std::uint64_t, std::function<void()>> toRun;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->cancelled.exchange(true))
            return;
        toRun.swap(d->callbacks);
    }
    for (auto& [id, fn] : toRun)
        fn();
}

bool CancellationToken::isCancelled() const {
    return d->cancelled.load(std::memory_order_acquire);
}

void CancellationToken::throwIfCancelled() const {
    if (isCancelled())
        throw CancelledError();
}

CancellationToken::Registration CancellationToken::onCancel(std::function<void()> fn) const {
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->cancelled.load()) {
            std::uint64_t id = d->nextId++;
            d->callbacks.emplace(id, std::move(fn));
            return Registration(d, id);
        }
    }
    fn();
    return Registration();
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration() {
    reset();
}

void CancellationToken::Registration::reset() {
    if (auto state = m_state.lock()) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->callbacks.erase(m_id);
    }
    m_state.reset();
    m_id = 0;
}
