#include "core/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik {

// A simple fork-join pool: one job at a time, chunks claimed from a shared counter.
struct ThreadPool::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<std::thread> workers;
    const std::function<void(int64_t, int64_t)>* job = nullptr;
    int64_t n = 0, chunk = 1, next = 0, pending = 0;
    uint64_t generation = 0;
    bool stopping = false;
    std::mutex submit; // one parallelFor at a time

    bool runOne(std::unique_lock<std::mutex>& lock) {
        if (!job || next >= n)
            return false;
        int64_t begin = next;
        int64_t end = std::min(n, begin + chunk);
        next = end;
        auto* fn = job;
        lock.unlock();
        (*fn)(begin, end);
        lock.lock();
        pending -= end - begin;
        if (pending == 0)
            done.notify_all();
        return true;
    }

    void workerLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        uint64_t seen = 0;
        for (;;) {
            wake.wait(lock, [&] { return stopping || (generation != seen && job && next < n); });
            if (stopping)
                return;
            while (runOne(lock)) {
            }
            seen = generation;
        }
    }
};

ThreadPool::ThreadPool(int threads) : impl_(new Impl) {
    if (threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < threads; ++i)
        impl_->workers.emplace_back([this] { impl_->workerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    for (auto& t : impl_->workers)
        t.join();
    delete impl_;
}

int ThreadPool::size() const { return static_cast<int>(impl_->workers.size()) + 1; }

void ThreadPool::parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& fn, int64_t grain) {
    if (n <= 0)
        return;
    grain = std::max<int64_t>(1, grain);
    if (impl_->workers.empty() || n <= grain) {
        fn(0, n);
        return;
    }
    std::lock_guard<std::mutex> submit(impl_->submit);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    int64_t chunks = std::min<int64_t>(size() * 4, (n + grain - 1) / grain);
    impl_->job = &fn;
    impl_->n = n;
    impl_->chunk = std::max(grain, (n + chunks - 1) / chunks);
    impl_->next = 0;
    impl_->pending = n;
    ++impl_->generation;
    impl_->wake.notify_all();
    while (impl_->runOne(lock)) {
    }
    impl_->done.wait(lock, [&] { return impl_->pending == 0; });
    impl_->job = nullptr;
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool;
    return pool;
}

} // namespace orvik
