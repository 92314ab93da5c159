#pragma once

#include "Concurrency/Async.h"
#include "ViewModels/ReplySource.h"

#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

class AppModel;

// Quick Chat's one question at a time, answered by the application's engine on a scratch
// conversation made for it and never stored, so the answer has no memory of earlier questions.
// Only the text outside the model's reasoning tags is kept; a failure replaces the answer with its
// sentence in Markdown italics. The answer is its own generation: the main chat's Stop does not
// end it, and stopping it does not end a main-chat reply. Main thread only.
class QuickChatAnswer : public ReplySource {
    Q_OBJECT

public:
    explicit QuickChatAnswer(AppModel* app, QObject* parent = nullptr);
    // Stops the answer still streaming: nothing is left to show it.
    ~QuickChatAnswer() override;

    QString answerText() const override { return m_response; }
    QString reasoningText() const override { return {}; }
    bool isReasoning() const override { return false; }
    double liveTokensPerSecond() const override { return 0; }

    bool isGenerating() const { return m_generating; }

    // Asks the question in the field: ignored (false) when it is only white space, while an answer
    // streams, or while no model is loaded or loading. The earlier answer is cleared at once.
    bool submit(const QString& fieldText);
    // Ends this answer only; what had arrived stays.
    void stop();

Q_SIGNALS:
    void isGeneratingChanged();

private:
    void setResponse(const QString& response);
    // Adds to the answer without comparing or copying what is there.
    void appendResponse(const QString& piece);
    void setGenerating(bool generating);
    static QCoro::Task<> run(QPointer<QuickChatAnswer> self, QString question, CancellationToken token);

    QPointer<AppModel> m_app;
    QString m_response;
    bool m_generating = false;
    TaskHandle m_task;
};
