#pragma once

#include <QPointer>
#include <QWidget>

class CompareController;
class MarkdownText;
class ReplySource;
class QTimer;
class Spinner;
class ThinkingDisclosure;

// The reply area of one compare column: the reply's reasoning, shown finished and collapsed at
// first, its answer rendered as Markdown, and a small turning ring under the text while it streams.
class CompareColumnView : public QWidget {
    Q_OBJECT

public:
    CompareColumnView(CompareController* controller, int side, QWidget* parent = nullptr);

    // The reasoning's disclosure, or nullptr while the reply has none.
    ThinkingDisclosure* disclosure() const;
    MarkdownText* answer() const { return m_answer; }
    Spinner* spinner() const { return m_spinner; }

private:
    void showReasoning();
    void showAnswer();
    void showGenerating();

    CompareController* m_controller;
    int m_side;
    ReplySource* m_reply;
    QPointer<ThinkingDisclosure> m_disclosure;
    MarkdownText* m_answer;
    Spinner* m_spinner;
    QTimer* m_frame; // pieces arriving within one frame are laid out once
};
