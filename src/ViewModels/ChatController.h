#pragma once

#include "Concurrency/Async.h"
#include "Concurrency/Clock.h"
#include "Engine/EngineValues.h"
#include "Models/Conversation.h"
#include "ViewModels/ReplySource.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class ConversationStore;
class InferenceEngine;

// Turns a prompt of the main window into a streamed reply stored in its conversation, one reply at
// a time, and titles a conversation still called "New Chat" once a reply has been stored. Built
// from the engine it asks and the store it writes to, both of which outlive it. The reply it
// streams is the main window's ReplySource. Used only on the main thread.
class ChatController : public ReplySource {
    Q_OBJECT

public:
    ChatController(InferenceEngine* engine, ConversationStore* store, QObject* parent = nullptr);

    // The clock of the live rate and of the messages' dates; the system's unless one is set.
    void setClock(std::shared_ptr<const Clock> clock) { m_clock = std::move(clock); }

    bool isGenerating() const { return m_isGenerating; }
    // The streamed reply; they change with ReplySource's answerTextChanged, reasoningTextChanged and
    // isReasoningChanged.
    QString streamingText() const { return m_streamingText; }
    QString streamingThinking() const { return m_streamingThinking; }
    bool isThinking() const { return m_isThinking; }
    double liveTokensPerSecond() const override { return m_liveTokensPerSecond; }
    std::optional<QUuid> streamingConversationID() const { return m_streamingConversationID; }

    // ReplySource: the streamed reply under its shared names.
    QString answerText() const override { return m_streamingText; }
    QString reasoningText() const override { return m_streamingThinking; }
    bool isReasoning() const override { return m_isThinking; }

    void send(const QString& prompt, const Conversation& conversation);
    void regenerate(const Conversation& conversation);
    void editAndResend(const QUuid& messageID, const QString& newText, const Conversation& conversation);
    // Does not wait: the reply ends quietly and what had arrived is stored. Stops only the reply,
    // also while it waits for a title request; the title request runs on.
    void stop();

    // The prompt that asks for a title, and the title made of the model's answer.
    static QString titlePrompt(const QString& firstUserMessage);
    static QString titleFromAnswer(const QString& answer, const QString& fallback);
    // The first `count` characters as the user sees them.
    static QString leadingCharacters(const QString& text, qsizetype count);

Q_SIGNALS:
    void isGeneratingChanged();
    void streamingConversationIDChanged();

private:
    void setIsGenerating(bool value);
    void setStreamingText(const QString& value);
    void setStreamingThinking(const QString& value);
    // Adds to the streamed texts without comparing or copying what is there.
    void appendStreamingText(const QString& piece);
    void appendStreamingThinking(const QString& piece);
    void setIsThinking(bool value);
    void setLiveTokensPerSecond(double value);
    void setStreamingConversationID(std::optional<QUuid> value);

    void startReply(const QString& prompt, const Conversation& conversation, bool replaying);
    void finishReply(const QUuid& conversationID, const std::optional<GenerationStats>& stats);
    void autoTitle(const Conversation& conversation);

    static QCoro::Task<> runReply(QPointer<ChatController> self, QString prompt, Conversation conversation,
                                  bool replaying, CancellationToken token);
    static QCoro::Task<> runTitle(QPointer<ChatController> self, Conversation conversation,
                                  QString firstUserMessage, QString fallback);
    // Writes the title only while the conversation still has its first title.
    void applyTitle(const QUuid& conversationID, const QString& title);

    bool m_isGenerating = false;
    QString m_streamingText;
    QString m_streamingThinking;
    bool m_isThinking = false;
    double m_liveTokensPerSecond = 0;
    std::optional<QUuid> m_streamingConversationID;
    InferenceEngine* m_engine;
    ConversationStore* m_store;
    TaskHandle m_generationTask;
    // Title requests not yet known to have ended; a reply waits for them, because a request ends by
    // rebuilding the engine's session and would otherwise leave out the reply's exchange.
    QList<TaskHandle> m_titleTasks;
    std::shared_ptr<const Clock> m_clock = Clock::system();
};
