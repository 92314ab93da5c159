#pragma once

// The reply the chat controller is streaming into the shown conversation: the assistant bubble
// following the controller, with the live reasoning, the partial answer and the caret.

#include "Views/Chat/AssistantBubble.h"
#include "Views/Chat/StreamingCaret.h"

#include <QWidget>

class AppModel;
class MarkdownText;
class ThinkingDisclosure;

class StreamingRow : public QWidget {
    Q_OBJECT
public:
    explicit StreamingRow(AppModel* app, QWidget* parent = nullptr);

    ThinkingDisclosure* disclosure() const;
    MarkdownText* answer() const;
    StreamingCaret* caret() const;
    // The bubble; nullptr once released.
    AssistantBubble* bubble() const { return m_bubble; }
    // Shows the controller's streaming state now, without waiting for the next frame.
    void refresh();
    // Whether the answer row (text and caret) is shown now.
    bool showsAnswer() const;
    // Stops following the controller: the row is on its way out.
    void detach();
    // Hands the bubble to the row of the stored reply; the row is empty afterwards.
    AssistantBubble* releaseBubble();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    // The height changed for another reason than the streamed text.
    void contentHeightChanged();
    // New streamed text is shown (at most once a frame); the row may be taller.
    void textShown();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int columnFor(int width) const;
    void placeBubble();

    AssistantBubble* m_bubble;
};
