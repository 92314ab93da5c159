#pragma once

#include <QWidget>

class AutoGrowTextEdit;
class CircleButton;

// The compare window's prompt row: a field growing from one line to six and the round send
// button, on a floating rounded surface. Return in the field, the button and Ctrl+Return ask to
// send; the window decides whether it can. There is no stop button.
class ComparePromptRow : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaximumLines = 6;

    explicit ComparePromptRow(QWidget* parent = nullptr);

    AutoGrowTextEdit* field() const { return m_field; }
    CircleButton* sendButton() const { return m_send; }
    QString text() const;
    void clear();
    // The button's colour and enabled state follow whether the prompt can be sent.
    void setCanSend(bool canSend);
    bool canSend() const { return m_canSend; }

Q_SIGNALS:
    void sendRequested();
    void textChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyFont();

    QWidget* m_bar;
    AutoGrowTextEdit* m_field;
    CircleButton* m_send;
    bool m_canSend = false;
};
