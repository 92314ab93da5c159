#include "Engine/ChatSession.h"

#include "Services/TextCharacters.h"

#include <atomic>
#include <thread>

namespace {

std::atomic<int> gRunningTurnThreads{0};

// Counts one turn thread from before it starts until its last step.
class RunningTurnThread {
public:
    RunningTurnThread() { gRunningTurnThreads.fetch_add(1); }
    ~RunningTurnThread() { gRunningTurnThreads.fetch_sub(1); }
    RunningTurnThread(const RunningTurnThread&) = delete;
    RunningTurnThread& operator=(const RunningTurnThread&) = delete;
};

qint64 total(const QList<Message>& messages) {
    qint64 sum = 0;
    for (const auto& m : messages)
        sum += ChatSession::tokenEstimate(m.content);
    return sum;
}

} // namespace

qint64 ChatSession::tokenEstimate(const QString& text) {
    return static_cast<qint64>(static_cast<double>(TextCharacters::count(text)) / 3.5) + 1;
}

QList<Message> ChatSession::truncatedHistory(const QList<Message>& messages, qint64 contextWindow) {
    const qint64 budget = static_cast<qint64>(static_cast<double>(contextWindow) * 0.7);
    QList<Message> head, tail;
    for (const auto& m : messages) {
        if (m.role == Message::Role::system && tail.isEmpty())
            head.append(m);
        else
            tail.append(m);
    }
    if (tail.size() >= 2) {
        const qint64 headCost = total(head);
        qint64 tailCost = total(tail);
        while (headCost + tailCost > budget && tail.size() > 1) {
            tailCost -= tokenEstimate(tail.first().content);
            tail.removeFirst();
        }
    }
    return head + tail;
}

orvik::GenerateParameters ChatSession::runtimeParameters(const GenerationParams& params) {
    orvik::GenerateParameters p;
    p.temperature = params.temperature;
    p.topP = params.topP;
    p.repetitionPenalty = params.repetitionPenalty;
    p.maxTokens = params.maxTokens;
    p.seed = params.seed;
    p.repetitionContextSize = 20;
    p.prefillStepSize = 512;
    return p;
}

ChatSession::ChatSession(std::shared_ptr<orvik::ModelContainer> container, const Conversation& conversation,
                         qint64 contextWindow, const GenerationParams& params,
                         std::shared_ptr<orvik::PromptCache> cache)
    : m_conversationID(conversation.id), m_contextWindow(contextWindow) {
    const QList<Message> kept = truncatedHistory(conversation.messages, contextWindow);
    QString seedText;
    std::vector<orvik::ChatMessage> history;
    history.reserve(static_cast<size_t>(kept.size()));
    for (const auto& m : kept) {
        seedText += m.content;
        history.push_back({Message::roleName(m.role).toStdString(), m.content.toStdString()});
    }
    seedText += conversation.systemPrompt.value_or(QString());
    m_estimatedHistoryTokens = tokenEstimate(seedText);

    std::optional<std::string> instructions;
    if (conversation.systemPrompt)
        instructions = conversation.systemPrompt->toStdString();
    m_runtimeSession =
        std::make_shared<orvik::ChatSession>(std::move(container), std::move(instructions),
                                             std::move(history), runtimeParameters(params), std::move(cache));
}

int ChatSession::runningTurnThreads() {
    return gRunningTurnThreads.load();
}

ChatSession::Turn ChatSession::start(const QString& prompt, const GenerationParams& params,
                                     std::function<void(const std::string& chunk)> onChunk) {
    m_runtimeSession->setParameters(runtimeParameters(params));
    m_estimatedHistoryTokens += tokenEstimate(prompt);

    auto [sender, receiver] = makeChannel<Outcome>();
    // The thread shares the runtime session, so a session replaced meanwhile lives until it ends.
    auto running = std::make_unique<RunningTurnThread>();
    std::jthread worker([session = m_runtimeSession, sender = sender, onChunk = std::move(onChunk),
                         text = prompt.toStdString(),
                         running = std::move(running)](std::stop_token stop) mutable {
        Outcome outcome;
        std::string reply;
        try {
            session->respond(
                text,
                [&](const orvik::GenerationEvent& event) {
                    if (stop.stop_requested())
                        return;
                    if (const auto* chunk = std::get_if<orvik::TextChunk>(&event)) {
                        reply += chunk->text;
                        onChunk(chunk->text);
                    } else {
                        outcome.completion = std::get<orvik::Completion>(event);
                    }
                },
                stop);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        outcome.text = QString::fromStdString(reply);
        // Let go of the model before the consumer learns that the turn is over.
        session.reset();
        sender.send(std::move(outcome));
        sender.finish();
        running.reset();
    });
    sender.onCancel([stop = worker.get_stop_source()]() mutable { stop.request_stop(); });
    return Turn{std::move(receiver), std::move(worker)};
}
