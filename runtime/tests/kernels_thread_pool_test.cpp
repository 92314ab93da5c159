#include "core/thread_pool.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orvik;

TEST(KernelsThreadPool, EveryIndexRunsExactlyOnceInWholeGrains) {
    struct Case {
        int threads;
        int64_t n, grain;
        bool slowStart; // the first indices take long, so other threads take over their owner's work
    } cases[] = {{1, 10, 1, false},    {4, 1, 1, false},   {4, 3, 1, false}, {4, 1000, 1, false},
                 {8, 1001, 16, false}, {3, 64, 64, false}, {2, 0, 1, false}, {2, 400, 4, true},
                 {8, 999, 1, true},    {3, 100, 7, true}};
    for (const auto& c : cases) {
        ThreadPool pool(c.threads);
        EXPECT_EQ(pool.size(), c.threads);
        for (int round = 0; round < 20; ++round) { // back-to-back jobs reuse the spinning workers
            std::vector<std::atomic<int>> hits(size_t(c.n));
            pool.parallelFor(
                c.n,
                [&](int64_t b, int64_t e) {
                    ASSERT_LE(0, b);
                    ASSERT_LT(b, e);
                    ASSERT_LE(e, c.n);
                    ASSERT_EQ(b % c.grain, 0) << "chunk [" << b << ", " << e << ")";
                    ASSERT_TRUE(e == c.n || (e - b) % c.grain == 0) << "chunk [" << b << ", " << e << ")";
                    if (c.slowStart && b < c.n / 8)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    for (int64_t i = b; i < e; ++i)
                        hits[size_t(i)].fetch_add(1);
                },
                c.grain);
            for (int64_t i = 0; i < c.n; ++i)
                ASSERT_EQ(hits[size_t(i)].load(), 1) << c.threads << " threads, n " << c.n << ", index " << i;
        }
    }
}

TEST(KernelsThreadPool, ErrorsNestingAndConcurrentCallers) {
    ThreadPool pool(4);
    EXPECT_THROW(pool.parallelFor(100,
                                  [](int64_t b, int64_t) {
                                      if (b > 50)
                                          throw std::runtime_error("chunk failed");
                                  }),
                 std::runtime_error);

    // A job inside a job runs inline instead of waiting on the busy pool.
    std::atomic<int64_t> inner{0};
    pool.parallelFor(8, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            pool.parallelFor(10, [&](int64_t ib, int64_t ie) { inner += ie - ib; });
    });
    EXPECT_EQ(inner.load(), 80);

    // Two threads submitting at once each get all their work done.
    std::atomic<int64_t> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 100; ++round)
                pool.parallelFor(64, [&](int64_t b, int64_t e) { total += e - b; });
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(total.load(), 2 * 100 * 64);
}

TEST(KernelsThreadPool, CallersTakeTurnsInTheOrderTheyCame) {
    // A caller that gives the pool back and asks again at once goes behind the one already
    // waiting, so two generations decoding at once share the pool job by job.
    ThreadPool pool(2);
    std::mutex orderMutex;
    std::vector<char> order;
    std::atomic<bool> release{false};
    auto job = [&](char who, bool holdUntilReleased) {
        pool.parallelFor(2, [&, who, holdUntilReleased](int64_t b, int64_t) {
            if (b != 0)
                return;
            {
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(who);
            }
            while (holdUntilReleased && !release.load())
                std::this_thread::yield();
        });
    };
    std::thread a([&] {
        job('a', true);
        job('a', false);
    });
    for (bool started = false; !started; std::this_thread::yield()) {
        std::lock_guard<std::mutex> lock(orderMutex);
        started = !order.empty();
    }
    EXPECT_EQ(pool.queuedCallers(), 0);
    std::thread b([&] { job('b', false); });
    // Once b has taken its turn behind a's held job, a is let go.
    while (pool.queuedCallers() == 0)
        std::this_thread::yield();
    EXPECT_EQ(pool.queuedCallers(), 1);
    release = true;
    a.join();
    b.join();
    EXPECT_EQ(std::string(order.begin(), order.end()), "aba");
}
