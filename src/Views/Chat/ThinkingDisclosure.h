#pragma once

// The collapsible reasoning above an answer: a title button ("Thinking…" while the text streams,
// "Thought process" once it is done) that opens the plain reasoning text. While live and collapsed
// the text shows its start, cut at 96 px; opened, it shows whole.

#include <QAbstractButton>
#include <QWidget>

class StyledTextView;

class ThinkingDisclosure : public QWidget {
    Q_OBJECT
public:
    ThinkingDisclosure(const QString& thinking, bool isLive, QWidget* parent = nullptr);

    void setThinking(const QString& thinking);
    void setLive(bool isLive);
    bool isLive() const { return m_live; }
    bool isExpanded() const { return m_expanded; }
    // The title button's press: opens or closes the text.
    void toggle();

    QAbstractButton* titleButton() const { return m_button; }
    // The box of the reasoning text; hidden while the text is.
    QWidget* textBox() const { return m_box; }
    // The reasoning as plain text: nothing in it is read as markup.
    StyledTextView* textLabel() const { return m_label; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    // The height for the current width changed; the row lays itself out again.
    void contentHeightChanged();

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int boxHeight(int width) const;
    void apply();
    void restyle();

    bool m_live;
    bool m_expanded = false;
    QAbstractButton* m_button;
    QWidget* m_box;
    StyledTextView* m_label;
};
