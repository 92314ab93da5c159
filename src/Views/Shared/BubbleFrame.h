#pragma once

#include <QWidget>

// A widget that paints a message bubble behind its children: the tinted fill of the user's own
// messages, or the surface with a hairline of a reply.
class BubbleFrame : public QWidget {
    Q_OBJECT

public:
    enum class Fill { tinted, surface };

    explicit BubbleFrame(Fill fill, QWidget* parent = nullptr);

    Fill fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Fill m_fill;
};
