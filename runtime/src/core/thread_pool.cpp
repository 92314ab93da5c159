#include "core/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVIK_PAUSE() _mm_pause()
#elif defined(__aarch64__)
#define ORVIK_PAUSE() asm volatile("yield")
#else
#define ORVIK_PAUSE() ((void)0)
#endif

namespace orvik {

namespace {
thread_local bool tInsideJob = false;
// How long an idle worker keeps polling for the next job before it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(2000);
} // namespace

// Each worker has its own ticket that the caller raises to wake it for a job. A worker joins the
// job by counting itself in `active` while the job is still open; the caller closes the job once
// every chunk is claimed and waits only for the workers that joined, so a worker that is asleep
// or preempted never holds a job up.
struct ThreadPool::Impl {
    struct alignas(64) Worker {
        std::atomic<uint64_t> ticket{0};
        std::atomic<bool> sleeping{false};
        std::thread thread;
    };

    std::vector<std::unique_ptr<Worker>> workers;
    std::mutex submit; // one job at a time
    uint64_t generation = 0;
    std::atomic<bool> stopping{false};

    // The current job.
    const std::function<void(int64_t, int64_t)>* fn = nullptr;
    int64_t n = 0, chunk = 1, chunks = 0;
    alignas(64) std::atomic<int64_t> next{0};
    alignas(64) std::atomic<uint64_t> open{0}; // the ticket of the job workers may join, or 0
    alignas(64) std::atomic<int> active{0};
    std::mutex errorMutex;
    std::exception_ptr error;

    void runChunks() {
        for (;;) {
            int64_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks)
                return;
            int64_t begin = c * chunk;
            int64_t end = std::min(n, begin + chunk);
            try {
                (*fn)(begin, end);
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error)
                    error = std::current_exception();
            }
        }
    }

    void workerLoop(Worker& self) {
        tInsideJob = true;
        uint64_t seen = 0;
        for (;;) {
            uint64_t t = self.ticket.load(std::memory_order_acquire);
            if (t == seen) {
                auto until = std::chrono::steady_clock::now() + kSpinTime;
                int spins = 0;
                while ((t = self.ticket.load(std::memory_order_acquire)) == seen) {
                    ORVIK_PAUSE();
                    if (++spins % 1024 != 0)
                        continue;
                    std::this_thread::yield(); // lets a preempted caller or worker run on a busy machine
                    if (std::chrono::steady_clock::now() > until) {
                        self.sleeping.store(true, std::memory_order_seq_cst);
                        t = self.ticket.load(std::memory_order_seq_cst);
                        if (t == seen)
                            self.ticket.wait(seen, std::memory_order_acquire);
                        self.sleeping.store(false, std::memory_order_relaxed);
                        until = std::chrono::steady_clock::now() + kSpinTime;
                    }
                }
            }
            if (stopping.load(std::memory_order_acquire))
                return;
            seen = t;
            active.fetch_add(1, std::memory_order_seq_cst);
            if (open.load(std::memory_order_seq_cst) == t)
                runChunks();
            active.fetch_sub(1, std::memory_order_release);
        }
    }

    void wakeAll(uint64_t ticket) {
        for (auto& w : workers) {
            w->ticket.store(ticket, std::memory_order_seq_cst);
            if (w->sleeping.load(std::memory_order_seq_cst))
                w->ticket.notify_one();
        }
    }
};

ThreadPool::ThreadPool(int threads) : impl_(new Impl) {
    if (threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < threads; ++i)
        impl_->workers.push_back(std::make_unique<Impl::Worker>());
    for (auto& w : impl_->workers) {
        Impl::Worker* worker = w.get();
        worker->thread = std::thread([this, worker] { impl_->workerLoop(*worker); });
    }
}

ThreadPool::~ThreadPool() {
    impl_->stopping.store(true, std::memory_order_release);
    impl_->wakeAll(++impl_->generation);
    for (auto& w : impl_->workers)
        w->thread.join();
    delete impl_;
}

int ThreadPool::size() const {
    return static_cast<int>(impl_->workers.size()) + 1;
}

void ThreadPool::parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& fn, int64_t grain) {
    if (n <= 0)
        return;
    grain = std::max<int64_t>(1, grain);
    if (impl_->workers.empty() || n <= grain || tInsideJob) {
        fn(0, n);
        return;
    }
    std::lock_guard<std::mutex> submit(impl_->submit);
    auto& s = *impl_;
    const int64_t chunks = std::min<int64_t>(size() * 4, (n + grain - 1) / grain);
    s.fn = &fn;
    s.n = n;
    s.chunk = std::max(grain, (n + chunks - 1) / chunks);
    s.chunks = (n + s.chunk - 1) / s.chunk;
    s.next.store(0, std::memory_order_relaxed);
    s.error = nullptr;
    const uint64_t ticket = ++s.generation;
    s.open.store(ticket, std::memory_order_seq_cst);
    s.wakeAll(ticket);

    tInsideJob = true;
    s.runChunks();
    tInsideJob = false;
    s.open.store(0, std::memory_order_seq_cst);
    for (int spins = 1; s.active.load(std::memory_order_seq_cst) != 0; ++spins) {
        ORVIK_PAUSE();
        if (spins % 1024 == 0)
            std::this_thread::yield();
    }
    s.fn = nullptr;
    if (s.error)
        std::rethrow_exception(std::exchange(s.error, nullptr));
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool pool;
    return pool;
}

} // namespace orvik
