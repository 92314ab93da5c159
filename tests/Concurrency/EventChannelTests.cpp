#include "Concurrency/EventChannel.h"
#include "support/AsyncTestSupport.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

struct Tagged {
    int producer;
    int sequence;
};

bool onMainThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

TEST(EventChannel, ManyProducersLoseAndReorderNothing) {
    constexpr int kProducers = 4;
    constexpr int kEvents = 100000;
    auto [sender, receiver] = makeChannel<Tagged>();
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p, sender = sender] {
            for (int i = 0; i < kEvents; ++i)
                sender.send(Tagged{p, i});
            if (--running == 0)
                sender.finish();
        });
    auto consume = [&]() -> QCoro::Task<std::pair<std::vector<int>, bool>> {
        std::vector<int> next(kProducers, 0);
        bool inOrderOnMain = true;
        while (auto event = co_await receiver.next()) {
            inOrderOnMain = inOrderOnMain && onMainThread() && event->sequence == next[event->producer];
            next[event->producer] = event->sequence + 1;
        }
        co_return std::pair{next, inOrderOnMain};
    };
    auto [counts, inOrderOnMain] = runTask(consume());
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(inOrderOnMain);
    for (int p = 0; p < kProducers; ++p)
        EXPECT_EQ(counts[p], kEvents) << "producer " << p;
}

TEST(EventChannel, FailureArrivesAfterQueuedValues) {
    auto [sender, receiver] = makeChannel<int>();
    std::thread producer([sender = sender] {
        sender.send(1);
        sender.send(2);
        sender.fail(std::make_exception_ptr(std::runtime_error("stream broke")));
        EXPECT_FALSE(sender.send(3)) << "nothing is accepted after the end";
    });
    std::vector<int> seen;
    std::string failure;
    auto consume = [&]() -> QCoro::Task<> {
        try {
            while (auto v = co_await receiver.next())
                seen.push_back(*v);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    };
    runTask(consume());
    producer.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(failure, "stream broke");
}

TEST(EventChannel, ConsumerCancelEndsAWaitingIterationQuietlyAndTellsTheProducer) {
    auto [sender, receiver] = makeChannel<int>();
    std::atomic<bool> producerTold{false};
    sender.onCancel([&] { producerTold = true; });
    bool ended = false;
    auto consume = [&]() -> QCoro::Task<> {
        while (co_await receiver.next()) {
        }
        ended = true;
    };
    auto running = consume();
    sender.send(7);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(ended) << "the consumer waits while the stream is open";
    receiver.cancel();
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_TRUE(producerTold.load());
    EXPECT_FALSE(sender.send(8));
    EXPECT_TRUE(sender.isCancelled());
}

TEST(EventChannel, DroppingTheReceiverMidStreamIsSafeForABusyProducer) {
    std::atomic<bool> stop{false};
    std::atomic<long> rejected{0};
    std::thread producer;
    {
        auto [sender, receiver] = makeChannel<std::string>();
        producer = std::thread([&, sender = sender] {
            while (!stop) {
                if (!sender.send(std::string(64, 'x')))
                    ++rejected;
            }
        });
        int received = 0;
        auto consumeSome = [&]() -> QCoro::Task<> {
            while (received < 1000 && co_await receiver.next())
                ++received;
        };
        runTask(consumeSome());
        EXPECT_EQ(received, 1000);
    } // receiver dropped here, producer still sending
    ASSERT_TRUE(spinUntil([&] { return rejected.load() > 0; }));
    stop = true;
    producer.join();
    QCoreApplication::processEvents(); // pending wake-ups for the dead stream are harmless
}
