#pragma once

#include <cstdint>
#include <functional>

namespace orvik {

// A persistent pool of worker threads sized to the cores. The calling thread takes part in
// every parallelFor, so a pool of one thread runs everything inline. Between jobs the workers
// spin for a short while before they sleep, so the many small jobs of one decoding step are
// handed over without a system call.
class ThreadPool {
public:
    explicit ThreadPool(int threads = 0); // 0: one per core
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const;

    // Splits [0, n) into contiguous chunks and runs fn(begin, end) on them; returns when all are done.
    // grain: the smallest chunk worth handing to another thread. Jobs from several threads run one
    // after another, in the order they were asked for; a parallelFor inside a job runs inline. An exception
    // from fn is rethrown here once every chunk has finished.
    void parallelFor(int64_t n, const std::function<void(int64_t begin, int64_t end)>& fn, int64_t grain = 1);

    // Callers inside parallelFor that wait for their turn behind another's job: the one way to
    // see from outside that a caller has taken its place in the queue.
    int queuedCallers() const;

    // The process-wide pool the runtime computes on.
    static ThreadPool& shared();

private:
    struct Impl;
    Impl* impl_;
};

} // namespace orvik
