#include "Engine/InferenceEngine.h"

#include "Engine/ThinkTagParser.h"
#include "Hub/ModelFolder.h"
#include "Services/MemoryAdvisor.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <orvik/errors.h>
#include <orvik/memory.h>
#include <orvik/model_container.h>
#include <thread>

namespace {

GenerationFinishReason finishReason(orvik::StopReason reason) {
    switch (reason) {
    case orvik::StopReason::stop:
        return GenerationFinishReason::Stop;
    case orvik::StopReason::length:
        return GenerationFinishReason::Length;
    case orvik::StopReason::cancelled:
        return GenerationFinishReason::Cancelled;
    }
    return GenerationFinishReason::Cancelled;
}

// The reply as the chat stores it: its answer apart from the reasoning, trimmed.
QString storedAnswer(const QString& reply) {
    ThinkTagParser parser;
    QString answer = parser.consume(reply).answer;
    answer += parser.finish().answer;
    return answer.trimmed();
}

} // namespace

// What one generation task holds: it co-owns the model and the session it runs on.
struct InferenceEngine::Generation {
    std::shared_ptr<orvik::ModelContainer> container;
    std::shared_ptr<ChatSession> session;
    QString prompt;
    GenerationParams params;
    ChannelSender<GenerationEvent> sender;
    std::shared_ptr<AsyncMutex> replies;
    CancellationToken stop;
    TaskHandle handle;
    std::shared_ptr<const Clock> clock;
    // Written on the compute thread, read once it has been joined.
    std::optional<Clock::TimePoint> firstToken;
    // The turn's compute thread, once the reply runs; last, so that it is joined before what it
    // uses goes.
    std::jthread worker;
};

InferenceEngine::InferenceEngine(QObject* parent, std::shared_ptr<const Clock> clock,
                                 std::function<quint64()> physicalMemory)
    : QObject(parent), m_clock(clock ? std::move(clock) : Clock::system()),
      m_physicalMemory(physicalMemory ? std::move(physicalMemory)
                                      : [] { return MemoryAdvisor::physicalMemoryBytes(); }) {}

InferenceEngine::~InferenceEngine() {
    for (const auto& generation : std::as_const(m_activeGenerations)) {
        generation->stop.cancel();
        if (generation->worker.joinable()) {
            generation->worker.request_stop();
            generation->worker.join();
        }
    }
}

void InferenceEngine::setState(const EngineState& state) {
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

QCoro::Task<> InferenceEngine::load(LocalModel model) {
    QPointer<InferenceEngine> self(this);
    auto lifecycle = co_await m_lifecycle.lock();
    if (!self)
        co_return;
    co_await stopAllGenerations();
    if (!self)
        co_return;
    unloadInternal();
    setState(EngineState::loading(model.repoID));

    std::exception_ptr failure;
    try {
        if (!QFileInfo::exists(model.directory + QStringLiteral("/config.json")))
            throw EngineError::modelDirectoryInvalid(model.directory);
        // Read by the runtime's own rule, so the window is the one the model is built with.
        const qint64 window = ModelFolder::contextWindow(model.directory).value_or(4096);
        if (window != m_contextWindow) {
            m_contextWindow = window;
            Q_EMIT contextWindowChanged();
        }
        const std::string folder = QFile::encodeName(model.directory).toStdString();
        auto loadFolder = [folder] {
            return orvik::loadContainer(folder);
        };
        auto container = co_await runBlocking(std::move(loadFolder));
        if (!self)
            co_return;
        m_container = std::move(container);
        m_loadedModel = model;
        setState(EngineState::ready(model.repoID));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    setState(EngineState::unloaded());
    try {
        std::rethrow_exception(failure);
    } catch (const EngineError&) {
        throw;
    } catch (const orvik::UnsupportedModelTypeError&) {
        throw EngineError::unsupportedArchitecture(model.architecture.value_or(QStringLiteral("unknown")));
    } catch (const orvik::OutOfMemoryError&) {
        throw EngineError::outOfMemory(model.repoID);
    } catch (const std::exception& e) {
        throw EngineError::loadFailed(model.repoID, QString::fromUtf8(e.what()));
    } catch (...) {
        throw EngineError::loadFailed(model.repoID, QStringLiteral("An unknown error occurred."));
    }
}

QCoro::Task<> InferenceEngine::unload() {
    QPointer<InferenceEngine> self(this);
    auto lifecycle = co_await m_lifecycle.lock();
    if (!self)
        co_return;
    co_await stopAllGenerations();
    if (!self)
        co_return;
    unloadInternal();
}

void InferenceEngine::unloadInternal() {
    m_session.reset();
    m_promptCaches.clear();
    m_container.reset();
    m_loadedModel.reset();
    orvik::memory::clearCache();
    setState(EngineState::unloaded());
}

PromptCacheStore::Budget InferenceEngine::cacheBudget() const {
    return {m_physicalMemory(), m_loadedModel ? quint64(std::max<qint64>(0, m_loadedModel->sizeBytes)) : 0};
}

void InferenceEngine::startSession(const Conversation& conversation) {
    if (!m_container)
        throw EngineError::noModelLoaded();
    auto cache = m_promptCaches.acquire(conversation.id, cacheBudget(),
                                        [this] { return m_container->newPromptCache(); });
    m_session = std::make_shared<ChatSession>(m_container, conversation, m_contextWindow, conversation.params,
                                              std::move(cache));
}

void InferenceEngine::startScratchSession(const Conversation& conversation) {
    if (!m_container)
        throw EngineError::noModelLoaded();
    m_session = std::make_shared<ChatSession>(m_container, conversation, m_contextWindow, conversation.params,
                                              m_container->newPromptCache());
}

void InferenceEngine::ensureSession(const Conversation& conversation) {
    if (m_session && m_container && m_session->conversationID() == conversation.id)
        return;
    startSession(conversation);
}

void InferenceEngine::forgetConversation(const QUuid& conversationID) {
    m_promptCaches.remove(conversationID);
    if (m_session && m_session->conversationID() == conversationID)
        m_session.reset();
}

std::optional<std::pair<qint64, qint64>> InferenceEngine::contextUsage() const {
    if (!m_session)
        return std::nullopt;
    return std::pair{m_session->estimatedHistoryTokens(), m_session->contextWindow()};
}

ChannelReceiver<GenerationEvent>
InferenceEngine::generate(const QString& prompt, const GenerationParams& params, CancellationToken stop) {
    if (!m_session || !m_loadedModel || !m_container)
        throw EngineError::noModelLoaded();
    auto [sender, receiver] = makeChannel<GenerationEvent>();
    setState(EngineState::generating(m_loadedModel->repoID));
    orvik::memory::resetPeakMemory();

    auto generation = std::make_shared<Generation>();
    generation->container = m_container;
    generation->session = m_session;
    generation->prompt = prompt;
    generation->params = params;
    generation->sender = sender;
    generation->replies = m_replies;
    generation->stop = stop;
    generation->clock = m_clock;
    QPointer<InferenceEngine> self(this);
    generation->handle = TaskHandle::start(this, stop, [self, generation](CancellationToken token) {
        return runGeneration(self, generation, token);
    });
    m_lastGeneration = generation;
    m_activeGenerations.append(generation);
    // A consumer that stops listening stops the reply.
    sender.onCancel([stop] { stop.cancel(); });
    return std::move(receiver);
}

QCoro::Task<> InferenceEngine::runGeneration(QPointer<InferenceEngine> engine,
                                             std::shared_ptr<Generation> generation,
                                             CancellationToken token) {
    // A reply stopped while it waits behind another ends at once.
    auto waiting = generation->replies->lock(token);
    std::optional<AsyncMutex::Guard> reply = co_await waiting;
    if (!reply || token.isCancelled()) {
        generation->sender.send(GenerationEvent::finished(GenerationFinishReason::Cancelled));
        generation->sender.finish();
        if (engine)
            engine->finishGeneration(generation);
        co_return;
    }
    // Each piece goes from the compute thread straight to the consumer's stream.
    const Clock::TimePoint start = generation->clock->now();
    Generation* running = generation.get(); // outlives the thread, which is joined before it goes
    auto turn = generation->session->start(
        generation->prompt, generation->params, [running](const std::string& chunk) {
            if (!running->firstToken)
                running->firstToken = running->clock->now();
            running->sender.send(GenerationEvent::token(QString::fromStdString(chunk)));
        });
    generation->worker = std::move(turn.worker);
    auto stopping =
        token.onCancel([stop = generation->worker.get_stop_source()]() mutable { stop.request_stop(); });
    std::optional<ChatSession::Outcome> outcome = co_await turn.ended.next();
    // The outcome comes once the thread has let go of the session and is leaving.
    if (generation->worker.joinable())
        generation->worker.join();
    if (!outcome)
        outcome.emplace(); // the engine is going away

    if (outcome->failure && !token.isCancelled()) {
        generation->sender.fail(outcome->failure);
    } else {
        GenerationFinishReason reason = GenerationFinishReason::Cancelled;
        if (const auto& summary = outcome->completion; summary && !token.isCancelled()) {
            GenerationStats stats;
            stats.timeToFirstToken =
                generation->firstToken
                    ? std::chrono::duration<double>(*generation->firstToken - start).count()
                    : summary->promptTime;
            // A zero generation time has no finite rate; 0 keeps the statistics storable.
            stats.tokensPerSecond = summary->generateTime > 0
                                        ? double(summary->generationTokenCount) / summary->generateTime
                                        : 0.0;
            stats.promptTokenCount = summary->promptTokenCount;
            stats.generationTokenCount = summary->generationTokenCount;
            stats.peakMemoryBytes = static_cast<std::int64_t>(orvik::memory::peakMemory());
            stats.cachedPromptTokenCount = summary->reusedTokenCount;
            generation->sender.send(GenerationEvent::stats(stats));
            reason = finishReason(summary->stopReason);
        }
        generation->session->addToEstimate(ChatSession::tokenEstimate(outcome->text));
        if (!outcome->failure) // a failed turn added nothing to the runtime's history
            generation->session->storeReply(storedAnswer(outcome->text));
        generation->sender.send(
            GenerationEvent::finished(token.isCancelled() ? GenerationFinishReason::Cancelled : reason));
        generation->sender.finish();
    }
    if (engine)
        engine->finishGeneration(generation);
}

void InferenceEngine::finishGeneration(const std::shared_ptr<Generation>& generation) {
    m_activeGenerations.removeAll(generation);
    // The reply has grown its cache.
    if (m_container)
        m_promptCaches.enforce(cacheBudget());
    // A reply still queued behind this one keeps the engine generating.
    if (m_loadedModel && m_activeGenerations.isEmpty())
        setState(EngineState::ready(m_loadedModel->repoID));
}

QCoro::Task<> InferenceEngine::stopGeneration() {
    const std::shared_ptr<Generation> generation = m_lastGeneration.lock();
    if (!generation)
        co_return;
    generation->stop.cancel();
    const TaskHandle handle = generation->handle;
    co_await handle.finished();
}

QCoro::Task<> InferenceEngine::stopAllGenerations() {
    QList<TaskHandle> running;
    for (const auto& generation : std::as_const(m_activeGenerations)) {
        generation->stop.cancel();
        running.append(generation->handle);
    }
    for (const auto& handle : running)
        co_await handle.finished();
}
