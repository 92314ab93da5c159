#pragma once

// A first-come, first-served lock for coroutines on one thread: holders keep it across co_awaits,
// waiters are resumed in the order they asked, one event-loop turn after the lock is released.
// A waiter may give up when its cancellation token is cancelled.

#include "Concurrency/CancellationToken.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <coroutine>
#include <deque>
#include <memory>
#include <optional>

class AsyncMutex {
    struct Waiter {
        std::coroutine_handle<> handle;
        bool granted = false;
        bool gaveUp = false;
        CancellationToken::Registration registration;
    };
    struct State {
        bool locked = false;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };

public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        void unlock() {
            auto state = std::move(m_state);
            if (!state)
                return;
            if (state->waiters.empty()) {
                state->locked = false;
                return;
            }
            // The lock passes straight to the next waiter, resumed from the event loop.
            auto next = state->waiters.front();
            state->waiters.pop_front();
            next->granted = true;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [next] { next->handle.resume(); }, Qt::QueuedConnection);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    struct LockAwaiter {
        std::shared_ptr<State> state;
        std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
        bool await_ready() const noexcept { return !state->locked; }
        void await_suspend(std::coroutine_handle<> h) {
            waiter->handle = h;
            state->waiters.push_back(waiter);
        }
        Guard await_resume() {
            state->locked = true;
            return Guard(state);
        }
    };

    // Resumes with the lock, or with none once the token is cancelled while it waits.
    struct CancellableLockAwaiter {
        std::shared_ptr<State> state;
        CancellationToken token;
        std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();

        bool await_ready() const noexcept { return token.isCancelled() || !state->locked; }
        void await_suspend(std::coroutine_handle<> h) {
            waiter->handle = h;
            state->waiters.push_back(waiter);
            std::weak_ptr<State> weakState = state;
            std::weak_ptr<Waiter> weakWaiter = waiter;
            waiter->registration = token.onCancel([weakState, weakWaiter] {
                // Cancellation may come from any thread; the waiter leaves the queue on the lock's.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [weakState, weakWaiter] {
                        auto st = weakState.lock();
                        auto w = weakWaiter.lock();
                        if (!st || !w || w->granted || w->gaveUp)
                            return;
                        w->gaveUp = true;
                        std::erase(st->waiters, w);
                        w->handle.resume();
                    },
                    Qt::QueuedConnection);
            });
        }
        std::optional<Guard> await_resume() {
            if (waiter->gaveUp || (!waiter->granted && state->locked))
                return std::nullopt;
            state->locked = true;
            return Guard(state);
        }
    };

    // co_await mutex.lock() gives a Guard that holds the lock until it goes away.
    LockAwaiter lock() { return LockAwaiter{m_state}; }
    // The same, giving up (with none) when the token is cancelled first.
    CancellableLockAwaiter lock(CancellationToken token) {
        return CancellableLockAwaiter{m_state, std::move(token)};
    }
    bool isLocked() const { return m_state->locked; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
