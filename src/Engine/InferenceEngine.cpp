#include "Engine/InferenceEngine.h"

#include "Hub/ModelFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <ctime>
#include <orvik/errors.h>
#include <orvik/memory.h>
#include <orvik/model_container.h>
#include <thread>

namespace {

// Seconds on the clock that keeps counting while the machine sleeps.
double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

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
    std::jthread worker; // the turn's compute thread, once the reply runs
};

InferenceEngine::InferenceEngine(QObject* parent) : QObject(parent) {}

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
    m_container.reset();
    m_loadedModel.reset();
    orvik::memory::clearCache();
    setState(EngineState::unloaded());
}

void InferenceEngine::startSession(const Conversation& conversation) {
    if (!m_container)
        throw EngineError::noModelLoaded();
    m_session =
        std::make_shared<ChatSession>(m_container, conversation, m_contextWindow, conversation.params);
}

void InferenceEngine::ensureSession(const Conversation& conversation) {
    if (m_session && m_container && m_session->conversationID() == conversation.id)
        return;
    startSession(conversation);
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
    const double start = monotonicSeconds();
    QString text;
    GenerationFinishReason reason = GenerationFinishReason::Cancelled;
    bool firstToken = true;
    double timeToFirstToken = 0;
    std::exception_ptr failure;

    auto stream = generation->session->stream(generation->prompt, generation->params);
    generation->worker = std::move(stream.worker);
    auto stopping =
        token.onCancel([stop = generation->worker.get_stop_source()]() mutable { stop.request_stop(); });
    bool reading = true;
    for (;;) {
        std::optional<ChatSession::RuntimeEvent> event;
        try {
            event = co_await stream.events.next();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure || !event)
            break;
        // After a stop, what the runtime still sends is dropped until it lets go of the session.
        if (!reading || token.isCancelled()) {
            reading = false;
            continue;
        }
        if (const auto* chunk = std::get_if<orvik::TextChunk>(&*event)) {
            if (firstToken) {
                timeToFirstToken = monotonicSeconds() - start;
                firstToken = false;
            }
            QString piece = QString::fromStdString(chunk->text);
            text += piece;
            generation->sender.send(GenerationEvent::token(std::move(piece)));
        } else if (const auto* summary = std::get_if<orvik::Completion>(&*event)) {
            GenerationStats stats;
            stats.timeToFirstToken = firstToken ? summary->promptTime : timeToFirstToken;
            // A zero generation time has no finite rate; 0 keeps the statistics storable.
            stats.tokensPerSecond = summary->generateTime > 0
                                        ? double(summary->generationTokenCount) / summary->generateTime
                                        : 0.0;
            stats.promptTokenCount = summary->promptTokenCount;
            stats.generationTokenCount = summary->generationTokenCount;
            stats.peakMemoryBytes = static_cast<std::int64_t>(orvik::memory::peakMemory());
            generation->sender.send(GenerationEvent::stats(stats));
            reason = finishReason(summary->stopReason);
        }
    }
    // The events have ended, so the thread has let go of the session and is leaving.
    if (generation->worker.joinable())
        generation->worker.join();

    if (failure && !token.isCancelled()) {
        generation->sender.fail(failure);
    } else {
        generation->session->addToEstimate(ChatSession::tokenEstimate(text));
        generation->sender.send(
            GenerationEvent::finished(token.isCancelled() ? GenerationFinishReason::Cancelled : reason));
        generation->sender.finish();
    }
    if (engine)
        engine->finishGeneration(generation);
}

void InferenceEngine::finishGeneration(const std::shared_ptr<Generation>& generation) {
    m_activeGenerations.removeAll(generation);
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
