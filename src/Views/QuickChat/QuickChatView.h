#pragma once

#include <QWidget>
#include <functional>

class AppModel;
class AssistantBubble;
class PlainLabel;
class QLineEdit;
class QScrollArea;
class QuickChatAnswer;
class Separator;
class Spinner;
class StyledButton;

// The Quick Chat panel's content: one line for a question to the loaded model and, below it,
// the streamed answer as Markdown; while no model is loaded, a row that offers to load the one
// used last. Return asks, Esc hides the panel. Hiding keeps the question, the answer and an answer
// still streaming. 560 px wide; the answer scrolls past 340 px.
class QuickChatView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 560;
    static constexpr int kMaxAnswerHeight = 340;
    static constexpr double kCornerRadius = 14;

    // `close` hides the panel.
    QuickChatView(AppModel* app, std::function<void()> close, QWidget* parent = nullptr);

    QuickChatAnswer* answer() const { return m_answer; }
    QLineEdit* field() const { return m_field; }
    Spinner* spinner() const { return m_spinner; }
    QWidget* loadHintRow() const { return m_loadRow; }
    PlainLabel* loadHintLabel() const { return m_loadLabel; }
    StyledButton* loadButton() const { return m_loadButton; }
    QWidget* answerArea() const { return m_answerArea; }
    QScrollArea* answerScroll() const { return m_scroll; }
    AssistantBubble* answerBubble() const { return m_bubble; }

    // Runs what Return in the field runs.
    void submit();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void updateEngineState();
    void updateAnswer();
    void fitHeight();

    AppModel* m_app;
    std::function<void()> m_close;
    QuickChatAnswer* m_answer;
    QLineEdit* m_field;
    Spinner* m_spinner;
    QWidget* m_loadRow;
    PlainLabel* m_loadLabel;
    StyledButton* m_loadButton;
    QString m_loadRepoID;
    QWidget* m_answerArea;
    QScrollArea* m_scroll;
    QWidget* m_holder;
    AssistantBubble* m_bubble;
};
