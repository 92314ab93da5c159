#pragma once

#include <QObject>
#include <QString>

// What an assistant bubble shows of a reply while it streams: the answer so far, the reasoning so
// far, whether reasoning is still arriving, and the live rate. The main chat controller, each compare
// column and Quick Chat implement it, so every window paints a streamed reply with one bubble.
// Lives on the main thread; each change signal fires only when its value really changed.
class ReplySource : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual QString answerText() const = 0;
    virtual QString reasoningText() const = 0;
    virtual bool isReasoning() const = 0;
    // Tokens per second of the reply so far; 0 before the first piece.
    virtual double liveTokensPerSecond() const = 0;

Q_SIGNALS:
    void answerTextChanged();
    void reasoningTextChanged();
    void isReasoningChanged();
    void liveTokensPerSecondChanged();
};
