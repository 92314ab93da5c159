#pragma once

// The small async kit: tasks that start one event-loop turn later, handles to cancel and await them,
// blocking work off the calling thread, and cancellable sleeps. Everything resumes on the thread of
// the QObject context given (the main thread for the application's own objects).
//
// Pitfalls with g++ 12 and QCoro 0.8, met here:
// - co_await a named awaiter, not a braced temporary with non-trivial members: g++ 12 can destroy
//   such a temporary twice.
// - g++ 12 destroys a lambda temporary that stands inside a co_await expression twice: name it
//   first (`auto work = [..] {..}; co_await runBlocking(std::move(work));`). A closure passed by
//   value to a coroutine suffers the same, so runBlocking hands it on before any coroutine starts.
// - A coroutine lambda's captures live in the lambda object, not in the coroutine frame: keep the
//   lambda alive until the coroutine ends (spawnDetached and TaskHandle::start do), or pass what it
//   needs as parameters, which are copied into the frame.
// - QCoro resumes on whichever thread completed the awaitable; runBlocking and EventChannel bring
//   the awaiting coroutine back to its own thread, a signal from another thread does not.

#include "Concurrency/CancellationToken.h"
#include "Errors/AppError.h"

#include <QCoreApplication>
#include <QObject>
#include <QtConcurrent>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <variant>
#include <vector>

// Starts body on context's thread one event-loop turn after the call returns. Every exception the
// body throws is caught. Nothing runs when context is gone by then. context: qApp when null.
void spawnDetached(QObject* context, std::function<QCoro::Task<>()> body);

// A started task that can be cancelled and awaited. Copies refer to the same task; an empty
// handle counts as finished.
class TaskHandle {
public:
    TaskHandle() = default;

    // Starts body(token) one event-loop turn later on context's thread, like spawnDetached.
    static TaskHandle start(QObject* context, std::function<QCoro::Task<>(CancellationToken)> body);
    // The same with the caller's token, so that cancelling it cancels the task.
    static TaskHandle start(QObject* context, CancellationToken token,
                            std::function<QCoro::Task<>(CancellationToken)> body);

    void cancel() const;
    bool isCancelled() const;
    bool isFinished() const;
    bool isValid() const { return d != nullptr; }
    CancellationToken token() const;

    // Completes when the task's body has ended (at once when it already has).
    QCoro::Task<> finished() const;
    // The same, or sooner when `token` is cancelled; the caller checks which.
    QCoro::Task<> finished(CancellationToken token) const;

    bool operator==(const TaskHandle& other) const { return d == other.d; }

private:
    struct State;
    std::shared_ptr<State> d;
    friend struct TaskHandleAccess;
};

namespace AsyncDetail {
template <class T> struct Outcome { std::variant<std::monostate, T, std::exception_ptr> value; };
template <> struct Outcome<void> { std::variant<std::monostate, bool, std::exception_ptr> value; };
} // namespace AsyncDetail

namespace AsyncDetail {
template <class R> QCoro::Task<R> awaitOutcome(QFuture<Outcome<R>> future) {
    auto outcome = co_await future;
    if (auto* error = std::get_if<std::exception_ptr>(&outcome.value))
        std::rethrow_exception(*error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(std::get<1>(outcome.value));
}
} // namespace AsyncDetail

// Runs fn on Qt's global thread pool and resumes the awaiting coroutine on its own thread with the
// result, or rethrows what fn threw. Not a coroutine itself: g++ 12 destroys a closure passed by
// value to a coroutine twice, so the closure is handed to the pool before any coroutine starts.
template <class Fn> auto runBlocking(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>> {
    using R = std::invoke_result_t<Fn>;
    QFuture<AsyncDetail::Outcome<R>> future = QtConcurrent::run([fn = std::move(fn)]() mutable {
        AsyncDetail::Outcome<R> out;
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                out.value = true;
            } else {
                out.value.template emplace<1>(fn());
            }
        } catch (...) {
            out.value = std::current_exception();
        }
        return out;
    });
    return AsyncDetail::awaitOutcome<R>(std::move(future));
}

// Sleeps for the duration, or less when the token is cancelled; the caller checks the token.
// Awaited on the main thread; the token may be cancelled from any thread.
QCoro::Task<> sleepFor(std::chrono::milliseconds duration, CancellationToken token = CancellationToken());
