#pragma once

// Running coroutines to their end inside a test, on the test's main thread and its event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <qcoro/qcorotask.h>

namespace TestSupport {

// Guards against a hang: a test that waits longer than this fails instead of blocking CI.
inline constexpr std::chrono::milliseconds kHangGuard{30000};

// Spins the event loop until task has finished, then returns its value or rethrows its failure.
template <class T> T runTask(QCoro::Task<T>&& task, std::chrono::milliseconds limit = kHangGuard) {
    QEventLoop loop;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                value = true;
            } else {
                value = co_await std::move(task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = wrapper();
    if (!done) {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(limit);
        loop.exec();
    }
    if (!done) {
        // The coroutine still refers to this frame; going on would corrupt the stack.
        std::fputs("runTask: the awaited task did not finish in time\n", stderr);
        std::abort();
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

// Processes events until pred holds; false when it does not within the hang guard.
inline bool spinUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kHangGuard) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace TestSupport
