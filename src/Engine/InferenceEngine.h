#pragma once

#include "Concurrency/Async.h"
#include "Concurrency/AsyncMutex.h"
#include "Concurrency/Clock.h"
#include "Concurrency/EventChannel.h"
#include "Engine/ChatSession.h"
#include "Engine/EngineValues.h"
#include "Engine/PromptCacheStore.h"
#include "Models/Conversation.h"
#include "Models/GenerationParams.h"
#include "Models/LocalModel.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

namespace orvik {
class ModelContainer;
}

// Runs one language model at a time: loads an installed model folder through the runtime, keeps
// one chat session and the prompt caches of the conversations used last, streams replies as
// events and stops them. Its fields live on the thread that owns it; loading weights, prefill and
// decoding run on the runtime's threads. Each reply's compute thread is owned here: unload() waits
// for it, and destroying the engine stops and joins it, so no reply outlives the engine.
class InferenceEngine : public QObject {
    Q_OBJECT

public:
    // `clock` times the replies; `physicalMemory` gives the installed memory the prompt caches'
    // budget is drawn from.
    explicit InferenceEngine(QObject* parent = nullptr, std::shared_ptr<const Clock> clock = Clock::system(),
                             std::function<quint64()> physicalMemory = {});
    ~InferenceEngine() override;

    EngineState state() const { return m_state; }
    // The context window of the model loaded last; 4096 before any load.
    qint64 contextWindow() const { return m_contextWindow; }

    // Ends with the model loaded and ready, or throws an EngineError with the engine unloaded.
    // Loads and unloads run one after another, in the order they were asked for.
    QCoro::Task<> load(LocalModel model);
    QCoro::Task<> unload();
    std::optional<LocalModel> currentModel() const { return m_loadedModel; }

    // Throw EngineError::noModelLoaded without a loaded model. A new session runs on the prompt
    // cache kept for the conversation, so it computes only what the cache does not hold.
    void startSession(const Conversation& conversation);
    // The same for a conversation asked once and never stored (Quick Chat): its session runs on a
    // prompt cache of its own that goes with it, so the kept conversations' caches stay as they
    // are and none of them is pushed out of the budget by a question that will not come back.
    void startScratchSession(const Conversation& conversation);
    // Keeps the current session when it is the conversation's, whatever its messages; otherwise
    // starts one.
    void ensureSession(const Conversation& conversation);
    // A deleted conversation does not come back: its kept cache goes now rather than when the
    // budget pushes it out, and so does the current session when it is that conversation's (a
    // reply still running on it keeps what it uses until it ends).
    void forgetConversation(const QUuid& conversationID);

    // The conversations whose prompt caches are kept (the current one first, then by recency),
    // and one of those caches; none while no model is loaded.
    QList<QUuid> cachedConversations() const { return m_promptCaches.conversations(); }
    std::shared_ptr<orvik::PromptCache> promptCache(const QUuid& conversationID) const {
        return m_promptCaches.cache(conversationID);
    }

    // (estimated tokens held, the session's window); none without a session.
    std::optional<std::pair<qint64, qint64>> contextUsage() const;

    // Streams the reply to one user turn of the current session. Throws noModelLoaded without a
    // session or a model. Replies on one engine run one after another. Cancelling `stop` (or
    // dropping the stream) ends the reply: at once while it waits behind another, within one
    // step of the runtime while it runs; the stream then ends with finished(Cancelled).
    ChannelReceiver<GenerationEvent> generate(const QString& prompt, const GenerationParams& params,
                                              CancellationToken stop = CancellationToken());

    // Cancels the generation started last and waits for it to end.
    QCoro::Task<> stopGeneration();

Q_SIGNALS:
    void stateChanged();
    void contextWindowChanged();

private:
    struct Generation;

    void setState(const EngineState& state);
    PromptCacheStore::Budget cacheBudget() const;
    void unloadInternal();
    QCoro::Task<> stopAllGenerations();
    void finishGeneration(const std::shared_ptr<Generation>& generation);
    static QCoro::Task<> runGeneration(QPointer<InferenceEngine> engine,
                                       std::shared_ptr<Generation> generation, CancellationToken token);

    EngineState m_state;
    std::shared_ptr<orvik::ModelContainer> m_container;
    std::optional<LocalModel> m_loadedModel;
    std::shared_ptr<ChatSession> m_session;
    PromptCacheStore m_promptCaches;
    std::shared_ptr<const Clock> m_clock;
    std::function<quint64()> m_physicalMemory;
    std::weak_ptr<Generation> m_lastGeneration;
    qint64 m_contextWindow = 4096;

    QList<std::shared_ptr<Generation>> m_activeGenerations; // every generation not yet ended, oldest first
    AsyncMutex m_lifecycle;                                 // loads and unloads
    std::shared_ptr<AsyncMutex> m_replies = std::make_shared<AsyncMutex>(); // one reply at a time
};
