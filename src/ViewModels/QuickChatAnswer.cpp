#include "ViewModels/QuickChatAnswer.h"

#include "Errors/AppError.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/GenerationReader.h"
#include "ViewModels/QuickChatRules.h"

QuickChatAnswer::QuickChatAnswer(AppModel* app, QObject* parent) : ReplySource(parent), m_app(app) {}

QuickChatAnswer::~QuickChatAnswer() {
    m_task.cancel();
}

bool QuickChatAnswer::submit(const QString& fieldText) {
    if (!m_app)
        return false;
    const std::optional<QString> question =
        QuickChatRules::acceptedQuestion(fieldText, m_generating, m_app->engineState());
    if (!question)
        return false;
    setResponse(QString());
    setGenerating(true);
    QPointer<QuickChatAnswer> self(this);
    m_task = TaskHandle::start(
        this, [self, text = *question](CancellationToken token) { return run(self, text, token); });
    return true;
}

void QuickChatAnswer::stop() {
    m_task.cancel();
}

QCoro::Task<> QuickChatAnswer::run(QPointer<QuickChatAnswer> self, QString question,
                                   CancellationToken token) {
    if (!self)
        co_return;
    if (token.isCancelled()) {
        self->setGenerating(false);
        co_return;
    }
    ChannelReceiver<GenerationEvent> stream;
    try {
        AppModel* app = self->m_app;
        if (!app)
            throw EngineError::noModelLoaded();
        // The defaults as they are when the question starts.
        const GenerationParams params = app->settings()->defaultParams();
        const Conversation scratch =
            QuickChatRules::scratchConversation(params, app->clock()->currentDateTimeUtc());
        app->engine()->startScratchSession(scratch);
        stream = app->engine()->generate(question, params, token);
    } catch (...) {
        self->setResponse(QuickChatRules::failureAnswer(sentenceOf(std::current_exception())));
        self->setGenerating(false);
        co_return;
    }
    const CancellationToken::Registration stopping = token.onCancel([&stream] { stream.cancel(); });

    GenerationReader reader(stream, self->m_app->clock(), token);
    try {
        for (;;) {
            auto next = reader.next();
            const GenerationReader::Batch batch = co_await next;
            if (!self)
                co_return;
            self->appendResponse(batch.answer);
            if (batch.failure)
                std::rethrow_exception(batch.failure);
            if (batch.ended)
                break;
        }
        // Text held back as a possible tag belongs to the answer once nothing more comes.
        self->appendResponse(reader.finish().answer);
    } catch (...) {
        if (!self)
            co_return;
        self->setResponse(QuickChatRules::failureAnswer(sentenceOf(std::current_exception())));
    }
    self->setGenerating(false);
}

void QuickChatAnswer::setResponse(const QString& response) {
    if (m_response == response)
        return;
    m_response = response;
    Q_EMIT answerTextChanged();
}

void QuickChatAnswer::appendResponse(const QString& piece) {
    if (piece.isEmpty())
        return;
    m_response += piece;
    Q_EMIT answerTextChanged();
}

void QuickChatAnswer::setGenerating(bool generating) {
    if (m_generating == generating)
        return;
    m_generating = generating;
    Q_EMIT isGeneratingChanged();
}
