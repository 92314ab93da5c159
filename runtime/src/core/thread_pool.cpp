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

// Workers watch one shared ticket that the caller raises to open a job: one store wakes them all.
// A worker joins the job by raising its own `joined` while the job is still open, and says it is
// done through its own `finished`; the caller closes the job once every chunk is claimed and waits
// only for the workers that joined, so a worker that is asleep or preempted never holds a job up.
// Each of these lines is written by one thread only, so a hand-over has no contended
// read-modify-write.
struct ThreadPool::Impl {
    struct alignas(64) Worker {
        std::atomic<uint64_t> joined{0};
        alignas(64) std::atomic<uint64_t> finished{0};
        std::thread thread;
    };

    std::vector<std::unique_ptr<Worker>> workers;

    // One job at a time, in the order the callers came: two generations decoding at once take
    // turns job by job instead of one of them winning the pool again and again as it would with a
    // plain mutex, whose releasing thread re-locks before the woken waiter gets to run. A caller
    // whose turn has not come polls like an idle worker, so the hand-over of the many small jobs
    // of a decoding step costs no wake-up, and sleeps once the wait grows long.
    alignas(64) std::atomic<uint64_t> nextTurn{0};
    alignas(64) std::atomic<uint64_t> serving{0};
    std::atomic<int> sleepingCallers{0}; // callers asleep on `serving`

    void enter() {
        const uint64_t turn = nextTurn.fetch_add(1, std::memory_order_relaxed);
        auto until = std::chrono::steady_clock::now() + kSpinTime;
        for (int spins = 1;; ++spins) {
            const uint64_t now = serving.load(std::memory_order_acquire);
            if (now == turn)
                return;
            ORVIK_PAUSE();
            if (spins % 1024 != 0)
                continue;
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() < until)
                continue;
            sleepingCallers.fetch_add(1, std::memory_order_seq_cst);
            if (serving.load(std::memory_order_seq_cst) == now)
                serving.wait(now, std::memory_order_acquire);
            sleepingCallers.fetch_sub(1, std::memory_order_relaxed);
            until = std::chrono::steady_clock::now() + kSpinTime;
        }
    }
    void leave() {
        serving.fetch_add(1, std::memory_order_seq_cst);
        if (sleepingCallers.load(std::memory_order_seq_cst) > 0)
            serving.notify_all();
    }
    struct Turn {
        Impl& pool;
        explicit Turn(Impl& p) : pool(p) { pool.enter(); }
        ~Turn() { pool.leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
    };

    uint64_t generation = 0;
    std::atomic<bool> stopping{false};

    // The current job, in units of `grain`. Each participant (the caller, then the workers) owns a
    // contiguous range of units; it takes pieces from the front of its own and, once that is empty,
    // the back half of the largest range left. A thread thus mostly streams one stretch of memory,
    // while the ranges' ends come in pieces small enough that all finish at about the same time.
    struct alignas(64) Range {
        std::atomic<uint64_t> span{0}; // the first unit in the low 32 bits, the end in the high ones
    };
    const std::function<void(int64_t, int64_t)>* fn = nullptr;
    int64_t n = 0, grain = 1;
    std::unique_ptr<Range[]> ranges;
    alignas(64) std::atomic<uint64_t> ticket{0}; // raised for every job and to stop
    std::atomic<int> sleepers{0};                // workers waiting on `ticket` in the kernel
    alignas(64) std::atomic<uint64_t> open{0};   // the ticket of the job workers may join, or 0
    std::mutex errorMutex;
    std::exception_ptr error;

    static uint64_t span(uint32_t begin, uint32_t end) { return uint64_t(end) << 32 | begin; }

    void run(uint32_t begin, uint32_t end) {
        try {
            (*fn)(int64_t(begin) * grain, std::min(n, int64_t(end) * grain));
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (!error)
                error = std::current_exception();
        }
    }

    // Moves the back half of the largest range left into `self`'s; false when nothing is left.
    bool steal(int self) {
        for (;;) {
            int victim = -1;
            uint64_t seen = 0;
            uint32_t most = 0;
            for (int i = 0; i <= int(workers.size()); ++i) {
                const uint64_t s = ranges[size_t(i)].span.load(std::memory_order_relaxed);
                if (uint32_t(s >> 32) - uint32_t(s) > most)
                    most = uint32_t(s >> 32) - uint32_t(s), victim = i, seen = s;
            }
            if (victim < 0)
                return false;
            const uint32_t begin = uint32_t(seen), end = uint32_t(seen >> 32), middle = begin + most / 2;
            if (ranges[size_t(victim)].span.compare_exchange_strong(seen, span(begin, middle),
                                                                    std::memory_order_relaxed)) {
                ranges[size_t(self)].span.store(span(middle, end), std::memory_order_relaxed);
                return true;
            }
        }
    }

    void runChunks(int self) {
        auto& own = ranges[size_t(self)].span;
        for (;;) {
            uint64_t s = own.load(std::memory_order_relaxed);
            const uint32_t begin = uint32_t(s), end = uint32_t(s >> 32);
            if (begin == end) {
                if (!steal(self))
                    return;
                continue;
            }
            const uint32_t take = std::max<uint32_t>(1, (end - begin) / 4);
            if (own.compare_exchange_weak(s, span(begin + take, end), std::memory_order_relaxed))
                run(begin, begin + take);
        }
    }

    void workerLoop(Worker& self, int index) {
        tInsideJob = true;
        uint64_t seen = 0;
        for (;;) {
            uint64_t t = ticket.load(std::memory_order_acquire);
            if (t == seen) {
                auto until = std::chrono::steady_clock::now() + kSpinTime;
                int spins = 0;
                while ((t = ticket.load(std::memory_order_acquire)) == seen) {
                    ORVIK_PAUSE();
                    if (++spins % 1024 != 0)
                        continue;
                    std::this_thread::yield(); // lets a preempted caller or worker run on a busy machine
                    if (std::chrono::steady_clock::now() > until) {
                        sleepers.fetch_add(1, std::memory_order_seq_cst);
                        if (ticket.load(std::memory_order_seq_cst) == seen)
                            ticket.wait(seen, std::memory_order_acquire);
                        sleepers.fetch_sub(1, std::memory_order_relaxed);
                        until = std::chrono::steady_clock::now() + kSpinTime;
                    }
                }
            }
            if (stopping.load(std::memory_order_acquire))
                return;
            seen = t;
            self.joined.store(t, std::memory_order_seq_cst);
            if (open.load(std::memory_order_seq_cst) == t)
                runChunks(index);
            self.finished.store(t, std::memory_order_release);
        }
    }

    void wakeAll(uint64_t t) {
        ticket.store(t, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0)
            ticket.notify_all();
    }
};

ThreadPool::ThreadPool(int threads) : impl_(new Impl) {
    if (threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < threads; ++i)
        impl_->workers.push_back(std::make_unique<Impl::Worker>());
    impl_->ranges = std::make_unique<Impl::Range[]>(size_t(threads));
    for (size_t i = 0; i < impl_->workers.size(); ++i) {
        Impl::Worker* worker = impl_->workers[i].get();
        worker->thread = std::thread([this, worker, i] { impl_->workerLoop(*worker, int(i) + 1); });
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

int ThreadPool::queuedCallers() const {
    // Every turn taken and not yet left, less the one being served.
    const uint64_t taken = impl_->nextTurn.load(std::memory_order_acquire);
    const uint64_t left = impl_->serving.load(std::memory_order_acquire);
    return taken > left ? int(taken - left) - 1 : 0;
}

void ThreadPool::parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& fn, int64_t grain) {
    if (n <= 0)
        return;
    grain = std::max<int64_t>(1, grain);
    if (impl_->workers.empty() || n <= grain || tInsideJob) {
        fn(0, n);
        return;
    }
    const Impl::Turn turn(*impl_);
    auto& s = *impl_;
    // Units fit the ranges' 32 bits.
    grain = std::max(grain, (n >> 31) + 1);
    const int64_t units = (n + grain - 1) / grain;
    s.fn = &fn;
    s.n = n;
    s.grain = grain;
    for (int i = 0; i < size(); ++i)
        s.ranges[size_t(i)].span.store(
            Impl::span(uint32_t(units * i / size()), uint32_t(units * (i + 1) / size())),
            std::memory_order_relaxed);
    s.error = nullptr;
    const uint64_t ticket = ++s.generation;
    s.open.store(ticket, std::memory_order_seq_cst);
    s.wakeAll(ticket);

    tInsideJob = true;
    s.runChunks(0);
    tInsideJob = false;
    s.open.store(0, std::memory_order_seq_cst);
    for (auto& w : s.workers) {
        if (w->joined.load(std::memory_order_seq_cst) != ticket)
            continue; // it will find the job closed
        for (int spins = 1; w->finished.load(std::memory_order_acquire) != ticket; ++spins) {
            ORVIK_PAUSE();
            if (spins % 1024 == 0)
                std::this_thread::yield();
        }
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
