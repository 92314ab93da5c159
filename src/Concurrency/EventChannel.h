#pragma once

// An unbounded, thread-safe stream of events from any number of producer threads to one consumer
// that awaits on the main thread. The producer never waits for the consumer. The consumer can
// cancel from its side: its iteration ends at once and quietly, and the producer learns of it
// (send() returns false, onCancel callbacks run). Dropping the receiver cancels the stream.

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

template <class T> class ChannelSender;
template <class T> class ChannelReceiver;
template <class T> std::pair<ChannelSender<T>, ChannelReceiver<T>> makeChannel();

namespace ChannelDetail {

template <class T> struct State : std::enable_shared_from_this<State<T>> {
    std::mutex mutex;
    std::deque<T> queue;
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    bool wakePosted = false;
    std::vector<std::function<void()>> onCancel;

    bool readyLocked() const { return cancelled || finished || error || !queue.empty(); }

    // Called with the lock held: schedules the waiting consumer's resumption on the main thread.
    void wakeLocked() {
        if (!waiter || wakePosted)
            return;
        wakePosted = true;
        std::weak_ptr<State> weak = this->shared_from_this();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                auto self = weak.lock();
                if (!self)
                    return;
                std::coroutine_handle<> h;
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    self->wakePosted = false;
                    if (!self->readyLocked())
                        return;
                    h = std::exchange(self->waiter, nullptr);
                }
                if (h)
                    h.resume();
            },
            Qt::QueuedConnection);
    }
};

} // namespace ChannelDetail

template <class T> class ChannelSender {
public:
    ChannelSender() = default;

    // Queues a value; false once the consumer has cancelled or the stream has ended.
    bool send(T value) const {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->cancelled || d->finished || d->error)
            return false;
        d->queue.push_back(std::move(value));
        d->wakeLocked();
        return true;
    }

    // Ends the stream after the queued values.
    void finish() const {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->finished || d->error)
            return;
        d->finished = true;
        d->wakeLocked();
    }

    // Ends the stream with a failure, delivered to the consumer after the queued values.
    void fail(std::exception_ptr error) const {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->finished || d->error)
            return;
        d->error = std::move(error);
        d->wakeLocked();
    }

    bool isCancelled() const {
        std::lock_guard<std::mutex> lock(d->mutex);
        return d->cancelled;
    }

    // Runs fn once when the consumer cancels (at once if it already has), on the consumer's thread.
    void onCancel(std::function<void()> fn) const {
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            if (!d->cancelled) {
                d->onCancel.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

    bool isValid() const { return d != nullptr; }

private:
    friend std::pair<ChannelSender<T>, ChannelReceiver<T>> makeChannel<T>();
    explicit ChannelSender(std::shared_ptr<ChannelDetail::State<T>> state) : d(std::move(state)) {}
    std::shared_ptr<ChannelDetail::State<T>> d;
};

template <class T> class ChannelReceiver {
public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            cancel();
            d = std::move(other.d);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { cancel(); }

    struct NextAwaiter {
        std::shared_ptr<ChannelDetail::State<T>> d;

        bool await_ready() const {
            std::lock_guard<std::mutex> lock(d->mutex);
            return d->readyLocked();
        }
        bool await_suspend(std::coroutine_handle<> h) {
            std::lock_guard<std::mutex> lock(d->mutex);
            if (d->readyLocked())
                return false; // something arrived meanwhile: go on at once
            d->waiter = h;
            return true;
        }
        // The next value; nullopt when the stream has finished or was cancelled. Rethrows a failure.
        std::optional<T> await_resume() {
            std::lock_guard<std::mutex> lock(d->mutex);
            if (d->cancelled)
                return std::nullopt;
            if (!d->queue.empty()) {
                T value = std::move(d->queue.front());
                d->queue.pop_front();
                return value;
            }
            if (d->error)
                std::rethrow_exception(d->error);
            return std::nullopt;
        }
    };

    // co_await receiver.next(): the next value, or nullopt at the end. An empty receiver ends at once.
    NextAwaiter next() {
        if (!d) {
            d = std::make_shared<ChannelDetail::State<T>>();
            d->cancelled = true;
        }
        return NextAwaiter{d};
    }

    // Ends the iteration at once, quietly: a waiting next() yields nullopt and the producer is told.
    void cancel() {
        if (!d)
            return;
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            if (d->cancelled)
                return;
            d->cancelled = true;
            d->queue.clear();
            callbacks.swap(d->onCancel);
            d->wakeLocked();
        }
        for (auto& fn : callbacks)
            fn();
    }

    bool isValid() const { return d != nullptr; }

private:
    friend std::pair<ChannelSender<T>, ChannelReceiver<T>> makeChannel<T>();
    explicit ChannelReceiver(std::shared_ptr<ChannelDetail::State<T>> state) : d(std::move(state)) {}
    std::shared_ptr<ChannelDetail::State<T>> d;
};

template <class T> std::pair<ChannelSender<T>, ChannelReceiver<T>> makeChannel() {
    auto state = std::make_shared<ChannelDetail::State<T>>();
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}
