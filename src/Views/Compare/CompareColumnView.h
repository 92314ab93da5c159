#pragma once

#include <QWidget>

class AssistantBubble;
class CompareController;
class MarkdownText;
class ReplySource;
class Spinner;
class ThinkingDisclosure;

// The reply area of one compare column: the column's last reply in the chat's assistant bubble,
// its reasoning shown finished and collapsed at first, and a small turning ring under it while it
// streams. Before the first reply the area is empty.
class CompareColumnView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kInset = 16;
    static constexpr int kSpacing = 12;

    CompareColumnView(CompareController* controller, int side, QWidget* parent = nullptr);

    AssistantBubble* bubble() const { return m_bubble; }
    // The reasoning's disclosure, or nullptr while the reply has none.
    ThinkingDisclosure* disclosure() const;
    MarkdownText* answer() const;
    Spinner* spinner() const { return m_spinner; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Streaming: the bubble follows the reply; otherwise it shows the reply as it ended.
    void follow();
    void showEnded();
    bool showsBubble() const;
    void relayout();

    CompareController* m_controller;
    int m_side;
    ReplySource* m_reply;
    AssistantBubble* m_bubble;
    Spinner* m_spinner;
};
