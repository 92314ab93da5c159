#include "ViewModels/ChatController.h"

#include "Concurrency/EventChannel.h"
#include "Engine/InferenceEngine.h"
#include "Engine/ThinkTagParser.h"
#include "Services/TextCharacters.h"
#include "ViewModels/ConversationStore.h"
#include "ViewModels/GenerationReader.h"

#include <QDateTime>

namespace {

const QString kNewChat = QStringLiteral("New Chat");
bool endsWithUserMessage(const Conversation& conversation) {
    return !conversation.messages.isEmpty() && conversation.messages.last().role == Message::Role::user;
}

MessageStats messageStats(const GenerationStats& stats) {
    MessageStats out;
    out.timeToFirstToken = stats.timeToFirstToken;
    out.tokensPerSecond = stats.tokensPerSecond;
    out.promptTokenCount = stats.promptTokenCount;
    out.generationTokenCount = stats.generationTokenCount;
    out.peakMemoryBytes = stats.peakMemoryBytes;
    return out;
}

bool isTitleMark(QChar c) {
    return c == u'"' || c == u'\'' || c == u'.' || c == QChar(0x201C) || c == QChar(0x201D);
}

} // namespace

ChatController::ChatController(InferenceEngine* engine, ConversationStore* store, QObject* parent)
    : ReplySource(parent), m_engine(engine), m_store(store) {}

// A title the user typed meanwhile stays; a conversation deleted meanwhile gets nothing.
void ChatController::applyTitle(const QUuid& conversationID, const QString& title) {
    const std::optional<Conversation> current = m_store->conversation(conversationID);
    if (!current || current->title != kNewChat)
        return;
    m_store->modify(
        conversationID, [&](Conversation& c) { c.title = title; }, false);
}

void ChatController::setIsGenerating(bool value) {
    if (value == m_isGenerating)
        return;
    m_isGenerating = value;
    Q_EMIT isGeneratingChanged();
}

void ChatController::setStreamingText(const QString& value) {
    if (value == m_streamingText)
        return;
    m_streamingText = value;
    Q_EMIT answerTextChanged();
}

void ChatController::appendStreamingText(const QString& piece) {
    if (piece.isEmpty())
        return;
    m_streamingText += piece;
    Q_EMIT answerTextChanged();
}

void ChatController::appendStreamingThinking(const QString& piece) {
    if (piece.isEmpty())
        return;
    m_streamingThinking += piece;
    Q_EMIT reasoningTextChanged();
}

void ChatController::setStreamingThinking(const QString& value) {
    if (value == m_streamingThinking)
        return;
    m_streamingThinking = value;
    Q_EMIT reasoningTextChanged();
}

void ChatController::setIsThinking(bool value) {
    if (value == m_isThinking)
        return;
    m_isThinking = value;
    Q_EMIT isReasoningChanged();
}

void ChatController::setLiveTokensPerSecond(double value) {
    if (value == m_liveTokensPerSecond)
        return;
    m_liveTokensPerSecond = value;
    Q_EMIT liveTokensPerSecondChanged();
}

void ChatController::setStreamingConversationID(std::optional<QUuid> value) {
    if (value == m_streamingConversationID)
        return;
    m_streamingConversationID = value;
    Q_EMIT streamingConversationIDChanged();
}

void ChatController::send(const QString& prompt, const Conversation& conversation) {
    if (m_isGenerating)
        return;
    Conversation copy = conversation;
    Message message;
    message.id = QUuid::createUuid();
    message.role = Message::Role::user;
    message.content = prompt;
    message.date = m_clock->currentDateTimeUtc();
    copy.messages.append(message);
    m_store->update(copy, true);
    startReply(prompt, copy, false);
}

void ChatController::regenerate(const Conversation& conversation) {
    if (m_isGenerating)
        return;
    Conversation copy = conversation;
    std::optional<QString> prompt;
    for (auto it = copy.messages.crbegin(); it != copy.messages.crend(); ++it) {
        if (it->role == Message::Role::user) {
            prompt = it->content;
            break;
        }
    }
    if (!prompt)
        return;
    while (!copy.messages.isEmpty() && copy.messages.last().role == Message::Role::assistant)
        copy.messages.removeLast();
    m_store->update(copy, true);
    startReply(*prompt, copy, true);
}

void ChatController::editAndResend(const QUuid& messageID, const QString& newText,
                                   const Conversation& conversation) {
    if (m_isGenerating)
        return;
    Conversation copy = conversation;
    qsizetype at = -1;
    for (qsizetype i = 0; i < copy.messages.size(); ++i) {
        if (copy.messages[i].id == messageID) {
            at = i;
            break;
        }
    }
    if (at < 0)
        return;
    copy.messages[at].content = newText;
    copy.messages.resize(at + 1);
    m_store->update(copy, true);
    startReply(newText, copy, true);
}

void ChatController::stop() {
    // The reply's token reaches the engine and the runtime; a title request is never stopped.
    m_generationTask.cancel();
}

void ChatController::startReply(const QString& prompt, const Conversation& conversation, bool replaying) {
    setStreamingText(QString());
    setStreamingThinking(QString());
    setIsThinking(false);
    setLiveTokensPerSecond(0);
    setIsGenerating(true);
    setStreamingConversationID(conversation.id);
    QPointer<ChatController> self(this);
    m_generationTask =
        TaskHandle::start(this, [self, prompt, conversation, replaying](CancellationToken token) {
            return runReply(self, prompt, conversation, replaying, token);
        });
}

QCoro::Task<> ChatController::runReply(QPointer<ChatController> self, QString prompt,
                                       Conversation conversation, bool replaying, CancellationToken token) {
    if (!self)
        co_return;
    const Clock::TimePoint start = self->m_clock->now();
    std::optional<qint64> lastRateCheck;
    std::optional<GenerationStats> stats;
    qint64 tokenCount = 0;

    Conversation history = conversation;
    if (endsWithUserMessage(history))
        history.messages.removeLast();

    for (;;) {
        self->m_titleTasks.removeIf([](const TaskHandle& t) { return t.isFinished(); });
        if (self->m_titleTasks.isEmpty())
            break;
        const TaskHandle pending = self->m_titleTasks.first();
        co_await pending.finished(token);
        if (!self)
            co_return;
        if (token.isCancelled())
            break;
    }

    if (token.isCancelled()) {
        self->finishReply(conversation.id, std::nullopt);
        co_return;
    }

    ChannelReceiver<GenerationEvent> stream;
    try {
        InferenceEngine* engine = self->m_engine;
        if (replaying)
            engine->startSession(history);
        else
            engine->ensureSession(history);
        stream = engine->generate(prompt, conversation.params, token);
    } catch (...) {
        self->m_store->reportError(sentenceOf(std::current_exception()));
        self->finishReply(conversation.id, std::nullopt);
        co_return;
    }
    // Stopping ends the iteration at once and quietly.
    const CancellationToken::Registration stopping = token.onCancel([&stream] { stream.cancel(); });

    GenerationReader reader(stream, self->m_clock, token);
    reader.setTokenObserver([&](Clock::TimePoint at) {
        ++tokenCount;
        const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
        if (self && (!lastRateCheck || now - *lastRateCheck >= 250)) {
            lastRateCheck = now;
            if (now > 500)
                self->setLiveTokensPerSecond(double(tokenCount) * 1000.0 / double(now));
        }
    });
    try {
        for (;;) {
            auto next = reader.next();
            GenerationReader::Batch batch = co_await next;
            if (!self)
                co_return;
            // Each batch is published as one change.
            self->appendStreamingText(batch.answer);
            self->appendStreamingThinking(batch.thinking);
            self->setIsThinking(batch.inThink);
            if (batch.stats)
                stats = batch.stats;
            if (batch.failure)
                std::rethrow_exception(batch.failure); // after what came before it is shown
            if (batch.ended)
                break;
        }
    } catch (...) {
        if (self)
            self->m_store->reportError(sentenceOf(std::current_exception()));
    }
    if (!self)
        co_return;
    // Text held back as a possible tag belongs to the reply once nothing more comes.
    const ThinkTagParser::Output rest = reader.finish();
    self->appendStreamingText(rest.answer);
    self->appendStreamingThinking(rest.thinking);
    self->finishReply(conversation.id, stats);
}

void ChatController::finishReply(const QUuid& conversationID, const std::optional<GenerationStats>& stats) {
    const QString answer = m_streamingText.trimmed();
    const QString thinking = m_streamingThinking.trimmed();
    if (m_store->conversation(conversationID) && !(answer.isEmpty() && thinking.isEmpty())) {
        Message message;
        message.id = QUuid::createUuid();
        message.role = Message::Role::assistant;
        message.content = answer;
        if (!thinking.isEmpty())
            message.thinking = thinking;
        if (stats)
            message.stats = messageStats(*stats);
        message.date = m_clock->currentDateTimeUtc();
        m_store->modify(
            conversationID, [&](Conversation& c) { c.messages.append(message); }, true);
        if (const std::optional<Conversation> stored = m_store->conversation(conversationID);
            stored && stored->title == kNewChat)
            autoTitle(*stored);
    }
    setIsGenerating(false);
    setStreamingConversationID(std::nullopt);
    setStreamingText(QString());
    setStreamingThinking(QString());
    setIsThinking(false);
    setLiveTokensPerSecond(0);
    m_generationTask = TaskHandle();
}

QString ChatController::leadingCharacters(const QString& text, qsizetype count) {
    return TextCharacters::leading(text, count);
}

QString ChatController::titlePrompt(const QString& firstUserMessage) {
    return QStringLiteral(
               "Reply with a title of at most 5 words for a conversation that starts with this message, "
               "and nothing else \u2014 no quotes, no punctuation at the end:\n") +
           leadingCharacters(firstUserMessage, 500);
}

QString ChatController::titleFromAnswer(const QString& answer, const QString& fallback) {
    ThinkTagParser parser;
    QString text = parser.consume(answer).answer.trimmed();
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && isTitleMark(text[from]))
        ++from;
    while (to > from && isTitleMark(text[to - 1]))
        --to;
    text = text.mid(from, to - from);
    return text.isEmpty() ? fallback : leadingCharacters(text, 60);
}

void ChatController::autoTitle(const Conversation& conversation) {
    const Message* first = nullptr;
    for (const auto& m : conversation.messages) {
        if (m.role == Message::Role::user) {
            first = &m;
            break;
        }
    }
    if (!first)
        return;
    const QString content = first->content;
    const QString fallback = leadingCharacters(content, 48);
    m_titleTasks.removeIf([](const TaskHandle& t) { return t.isFinished(); });
    QPointer<ChatController> self(this);
    m_titleTasks.append(TaskHandle::start(this, [self, conversation, content, fallback](CancellationToken) {
        return runTitle(self, conversation, content, fallback);
    }));
}

QCoro::Task<> ChatController::runTitle(QPointer<ChatController> self, Conversation conversation,
                                       QString firstUserMessage, QString fallback) {
    if (!self)
        co_return;
    GenerationParams params;
    params.temperature = 0.1f;
    params.topP = 0.95f;
    params.maxTokens = 24;
    Conversation scratch;
    scratch.id = QUuid::createUuid();
    scratch.title = kNewChat;
    scratch.params = params;
    scratch.createdAt = scratch.updatedAt = self->m_clock->currentDateTimeUtc();

    InferenceEngine* engine = self->m_engine;
    QString reply;
    bool answered = false;
    try {
        // A title request never comes back, so its cache goes with its session.
        engine->startScratchSession(scratch);
        ChannelReceiver<GenerationEvent> stream = engine->generate(titlePrompt(firstUserMessage), params);
        for (;;) {
            auto next = stream.next();
            std::optional<GenerationEvent> event = co_await next;
            if (!self)
                co_return;
            if (!event)
                break;
            if (event->kind == GenerationEvent::Kind::Token)
                reply += event->text;
        }
        answered = true;
    } catch (...) {
        // No title from the model: the beginning of the first message stands in.
    }
    if (!self)
        co_return;
    if (!answered) {
        self->applyTitle(conversation.id, fallback);
        co_return;
    }
    const QString title = titleFromAnswer(reply, fallback);
    try {
        engine->startSession(conversation);
    } catch (...) {
        // The engine keeps the scratch session; the next reply rebuilds its own.
    }
    self->applyTitle(conversation.id, title);
}
