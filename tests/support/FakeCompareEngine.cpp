#include "support/FakeCompareEngine.h"

#include "Errors/AppError.h"

#include <stdexcept>

namespace TestSupport {

QCoro::Task<> FakeCompareEngine::load(LocalModel model) {
    std::shared_ptr<QStringList> log = m_log;
    log->append(QStringLiteral("load ") + model.repoID);
    m_model.reset();
    QString failure; // empty: success
    if (!m_completeAtOnce) {
        std::pair<ChannelSender<QString>, ChannelReceiver<QString>> gate = makeChannel<QString>();
        m_loadGate = gate.first;
        auto next = gate.second.next();
        std::optional<QString> outcome = co_await next;
        if (!outcome)
            throw EngineError::loadFailed(model.repoID, QStringLiteral("stopped"));
        failure = *outcome;
    }
    if (!failure.isEmpty())
        throw EngineError::loadFailed(model.repoID, failure);
    m_model = model;
}

void FakeCompareEngine::completeLoad() {
    auto gate = std::exchange(m_loadGate, {});
    gate.send(QString());
}

void FakeCompareEngine::failLoad(const QString& underlying) {
    auto gate = std::exchange(m_loadGate, {});
    gate.send(underlying);
}

QCoro::Task<> FakeCompareEngine::unload() {
    ++unloads;
    m_log->append(QStringLiteral("unload ") + (m_model ? m_model->repoID : QStringLiteral("nothing")));
    // Like the real engine, a reply under way is stopped first and ends as cancelled.
    if (isReplying()) {
        m_reply.send(GenerationEvent::finished(GenerationFinishReason::Cancelled));
        finishReply();
    }
    m_model.reset();
    co_return;
}

void FakeCompareEngine::startSession(const Conversation& conversation) {
    if (failSessionStart || !m_model)
        throw EngineError::noModelLoaded();
    sessions.append(conversation);
}

ChannelReceiver<GenerationEvent> FakeCompareEngine::generate(const QString& prompt,
                                                             const GenerationParams& params) {
    if (failGenerate || !m_model)
        throw EngineError::noModelLoaded();
    prompts.append(prompt);
    this->params.append(params);
    auto [sender, receiver] = makeChannel<GenerationEvent>();
    m_reply = sender;
    m_replyEnded = false;
    return std::move(receiver);
}

void FakeCompareEngine::sendToken(const QString& text) {
    m_reply.send(GenerationEvent::token(text));
}

void FakeCompareEngine::sendStats(const GenerationStats& stats) {
    m_reply.send(GenerationEvent::stats(stats));
}

void FakeCompareEngine::finishReply() {
    m_replyEnded = true;
    m_reply.finish();
}

void FakeCompareEngine::failReply(const QString& sentence) {
    m_replyEnded = true;
    m_reply.fail(std::make_exception_ptr(AppError(sentence)));
}

CompareEngineFactory FakeCompareEngines::factory() {
    return [log = log, made = made, atOnce = completeLoadsAtOnce] {
        auto engine = std::make_shared<FakeCompareEngine>(log, atOnce);
        made->append(engine);
        return std::static_pointer_cast<CompareEngine>(engine);
    };
}

std::shared_ptr<FakeCompareEngine> FakeCompareEngines::engine(int n) const {
    if (n < 0 || n >= made->size())
        return nullptr;
    return (*made)[n].lock();
}

int FakeCompareEngines::alive() const {
    int count = 0;
    for (const auto& engine : *made)
        count += engine.expired() ? 0 : 1;
    return count;
}

} // namespace TestSupport
