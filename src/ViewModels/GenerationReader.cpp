#include "ViewModels/GenerationReader.h"

#include "Concurrency/Async.h"

namespace {

// The longest one batch takes queued pieces in one turn of the event loop.
constexpr auto kBatchBudget = std::chrono::milliseconds(4);

} // namespace

GenerationReader::GenerationReader(ChannelReceiver<GenerationEvent>& stream,
                                   std::shared_ptr<const Clock> clock, CancellationToken token)
    : m_stream(stream), m_clock(std::move(clock)), m_token(std::move(token)) {}

bool GenerationReader::isQueued() {
    return m_stream.next().await_ready();
}

void GenerationReader::take(const GenerationEvent& event, Batch& batch) {
    switch (event.kind) {
    case GenerationEvent::Kind::Token: {
        const ThinkTagParser::Output out = m_parser.consume(event.text);
        batch.answer += out.answer;
        batch.thinking += out.thinking;
        batch.inThink = out.inThink;
        break;
    }
    case GenerationEvent::Kind::Stats:
        batch.stats = event.statistics;
        break;
    case GenerationEvent::Kind::Finished:
        break;
    }
}

QCoro::Task<GenerationReader::Batch> GenerationReader::next() {
    Batch batch;
    batch.inThink = m_inThink;
    if (m_ended) {
        batch.ended = true;
        co_return batch;
    }
    if (std::exchange(m_yield, false))
        co_await sleepFor(std::chrono::milliseconds(1), m_token);

    auto first = m_stream.next();
    std::optional<GenerationEvent> event = co_await first;
    std::optional<Clock::TimePoint> batchStart;
    while (event) {
        take(*event, batch);
        bool overBudget = false;
        if (event->kind == GenerationEvent::Kind::Token) {
            // One reading of the clock per token serves the budget and the observer.
            const Clock::TimePoint at = m_clock->now();
            if (!batchStart)
                batchStart = at;
            overBudget = at - *batchStart >= kBatchBudget;
            if (m_onToken)
                m_onToken(at);
        }
        if (overBudget || !isQueued())
            break;
        auto more = m_stream.next();
        try {
            event = co_await more; // ready: does not suspend
        } catch (...) {
            batch.failure = std::current_exception();
            event.reset();
        }
    }
    m_inThink = batch.inThink;
    if (!event) {
        m_ended = true;
        batch.ended = true;
    } else {
        // Over budget with more waiting: the event loop gets a turn before the next batch.
        m_yield = isQueued();
    }
    co_return batch;
}
