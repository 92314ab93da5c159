/*
 * Starts detached coroutines from the event loop and lets others wait for them, or for a timer,
 * with cancellation. TaskHandle::start runs its body through spawnDetached and shares one State
 * between the handle's copies and the running body; when the body ends, that State resumes its
 * waiters. Both awaiters keep their coroutine handle in a shared record with a resumed flag, since
 * completion and cancellation may both reach it. Cancellation is posted to the application
 * object's thread, and the flags have no lock, so tasks and waiters belong on that thread.
 */
#include "Concurrency/Async.h"

#include <QTimer>

namespace {

QObject* contextOrApp(QObject* context) {
    return context ? context : QCoreApplication::instance();
}

// Taking body as a parameter keeps the closure in this coroutine's frame, so its captures live
// until the awaited task has ended.
QCoro::Task<> runCatching(std::function<QCoro::Task<>()> body) {
    try {
        co_await body();
    } catch (...) {
        // Detached work has nobody to report to; its own code reports what the user must see.
    }
}

} // namespace

void spawnDetached(QObject* context, std::function<QCoro::Task<>()> body) {
    QMetaObject::invokeMethod(
        contextOrApp(context), [body = std::move(body)]() mutable { runCatching(std::move(body)); },
        Qt::QueuedConnection);
}

namespace {
// One awaiting coroutine, resumed once by whichever comes first.
struct Wake {
    std::coroutine_handle<> handle;
    bool resumed = false;
    CancellationToken::Registration registration;
    void resume() {
        if (resumed)
            return;
        // Set before resuming, so a second call made while the coroutine runs returns at once.
        resumed = true;
        handle.resume();
    }
};
} // namespace

struct TaskHandle::State {
    CancellationToken token;
    bool finished = false;
    std::vector<std::shared_ptr<Wake>> waiters;

    void finish() {
        finished = true;
        // Moved out first, because a resumed waiter may run code that uses this State again. With
        // finished already true, a new wait returns at once instead of joining the list.
        auto toResume = std::move(waiters);
        waiters.clear();
        for (const auto& w : toResume)
            w->resume();
    }
};

TaskHandle TaskHandle::start(QObject* context, std::function<QCoro::Task<>(CancellationToken)> body) {
    return start(context, CancellationToken(), std::move(body));
}

TaskHandle TaskHandle::start(QObject* context, CancellationToken token,
                             std::function<QCoro::Task<>(CancellationToken)> body) {
    TaskHandle handle;
    handle.d = std::make_shared<State>();
    handle.d->token = std::move(token);
    auto state = handle.d;
    spawnDetached(context, [state, body = std::move(body)]() -> QCoro::Task<> {
        // The destructor runs whether the body returns or throws, so waiters are resumed either
        // way; an exception then travels on to runCatching.
        struct Finisher {
            std::shared_ptr<State> state;
            ~Finisher() { state->finish(); }
        } finisher{state};
        co_await body(state->token);
    });
    return handle;
}

// Only signals the token: the task counts as finished once its body has ended.
void TaskHandle::cancel() const {
    if (d)
        d->token.cancel();
}

bool TaskHandle::isCancelled() const {
    return d && d->token.isCancelled();
}

bool TaskHandle::isFinished() const {
    return !d || d->finished;
}

CancellationToken TaskHandle::token() const {
    return d ? d->token : CancellationToken();
}

struct TaskHandleAccess {
    struct FinishedAwaiter {
        std::shared_ptr<TaskHandle::State> state;
        CancellationToken token;
        std::shared_ptr<Wake> wake = std::make_shared<Wake>();

        bool await_ready() const noexcept { return state->finished || token.isCancelled(); }
        void await_suspend(std::coroutine_handle<> h) {
            wake->handle = h;
            // After a cancelled wait this entry stays listed until the task ends; its resumed flag
            // then makes finish() pass over it.
            state->waiters.push_back(wake);
            // The wake owns the registration, so a strong pointer in the callback could keep both
            // alive.
            std::weak_ptr<Wake> weak = wake;
            wake->registration = token.onCancel([weak] {
                // Cancellation may come from any thread; the waiter resumes on the main thread.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [weak] {
                        if (auto w = weak.lock())
                            w->resume();
                    },
                    Qt::QueuedConnection);
            });
        }
        void await_resume() const noexcept {}
    };
};

QCoro::Task<> TaskHandle::finished() const {
    return finished(CancellationToken());
}

QCoro::Task<> TaskHandle::finished(CancellationToken token) const {
    if (!d || d->finished)
        co_return;
    TaskHandleAccess::FinishedAwaiter awaiter{d, std::move(token)};
    co_await awaiter;
}

namespace {
// Resumes the sleeper once: on the timer or on cancellation, whichever comes first.
struct SleepAwaiter {
    std::chrono::milliseconds duration;
    CancellationToken token;
    struct Shared {
        std::coroutine_handle<> handle;
        bool resumed = false;
        QTimer timer;
        CancellationToken::Registration registration;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    // A zero or negative duration does not suspend at all.
    bool await_ready() const noexcept { return token.isCancelled() || duration.count() <= 0; }
    void await_suspend(std::coroutine_handle<> h) {
        shared->handle = h;
        shared->timer.setSingleShot(true);
        // Waits are on the monotonic clock without the coarse timer's slack of up to 5 %.
        shared->timer.setTimerType(Qt::PreciseTimer);
        std::weak_ptr<Shared> weak = shared;
        auto wake = [weak] {
            // The strong pointer keeps the timer and the record alive during resume(), which may
            // destroy the awaiter that owns them.
            auto s = weak.lock();
            if (!s || s->resumed)
                return;
            s->resumed = true;
            // A sleep of 1000 ms cancelled after 200 stops the timer here; if both wake-ups were
            // already due, the second finds resumed set and returns.
            s->timer.stop();
            s->handle.resume();
        };
        QObject::connect(&shared->timer, &QTimer::timeout, &shared->timer, wake);
        shared->timer.start(duration);
        shared->registration = token.onCancel([wake] {
            // Cancellation may come from any thread; the wake-up runs on the main thread.
            QMetaObject::invokeMethod(QCoreApplication::instance(), wake, Qt::QueuedConnection);
        });
    }
    void await_resume() const noexcept {}
};
} // namespace

QCoro::Task<> sleepFor(std::chrono::milliseconds duration, CancellationToken token) {
    // A named awaiter: g++ 12 destroys some brace-initialised temporaries of a co_await twice.
    SleepAwaiter awaiter{duration, std::move(token)};
    co_await awaiter;
}
