#pragma once

// A first-come, first-served lock for coroutines on one thread: holders keep it across co_awaits,
// waiters are resumed in the order they asked, one event-loop turn after the lock is released.

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <coroutine>
#include <deque>
#include <memory>

class AsyncMutex {
    struct State {
        bool locked = false;
        std::deque<std::coroutine_handle<>> waiters;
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
            QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    struct LockAwaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return !state->locked; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        Guard await_resume() {
            state->locked = true;
            return Guard(state);
        }
    };

    // co_await mutex.lock() gives a Guard that holds the lock until it goes away.
    LockAwaiter lock() { return LockAwaiter{m_state}; }
    bool isLocked() const { return m_state->locked; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
