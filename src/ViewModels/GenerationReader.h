#pragma once

#include "Concurrency/CancellationToken.h"
#include "Concurrency/Clock.h"
#include "Concurrency/EventChannel.h"
#include "Engine/EngineValues.h"
#include "Engine/ThinkTagParser.h"

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// Reads a reply's generation stream on the main thread, its pieces split into answer and reasoning
// at the think tags. What is queued already is taken as one batch within a budget, and a batch
// that ran over it gives the event loop a turn before the next: a model faster than the main
// thread must not keep Stop and painting waiting.
class GenerationReader {
public:
    // What one batch brought, in the order it came.
    struct Batch {
        QString answer;
        QString thinking;
        bool inThink = false;
        std::optional<GenerationStats> stats;
        // The stream has ended after this batch.
        bool ended = false;
        // Thrown by the stream after this batch's pieces: shown first, then rethrown.
        std::exception_ptr failure;
    };

    // The stream and clock outlive the reader; `token` is the reply's, whose stop ends the wait
    // between batches.
    GenerationReader(ChannelReceiver<GenerationEvent>& stream, std::shared_ptr<const Clock> clock,
                     CancellationToken token);

    // Called with the time of each token as it is taken; the same reading serves the budget.
    void setTokenObserver(std::function<void(Clock::TimePoint)> observer) { m_onToken = std::move(observer); }

    // Waits for the next event, then takes what is queued behind it within the budget. A batch
    // after the stream has ended is empty and ended.
    QCoro::Task<Batch> next();
    // Text held back as a possible tag, which belongs to the reply once nothing more comes.
    ThinkTagParser::Output finish() { return m_parser.finish(); }

private:
    bool isQueued();
    void take(const GenerationEvent& event, Batch& batch);

    ChannelReceiver<GenerationEvent>& m_stream;
    std::shared_ptr<const Clock> m_clock;
    CancellationToken m_token;
    std::function<void(Clock::TimePoint)> m_onToken;
    ThinkTagParser m_parser;
    bool m_inThink = false;
    bool m_yield = false;
    bool m_ended = false;
};
