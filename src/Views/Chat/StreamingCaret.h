#pragma once

#include <QWidget>

// The accent bar after a reply's text while it streams, blinking for as long as it is shown.
class StreamingCaret : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)
public:
    static constexpr double kDimOpacity = 0.15;
    explicit StreamingCaret(QWidget* parent = nullptr);
    double opacity() const { return m_opacity; }
    void setOpacity(double opacity);
    // Starts the endless blink (once per caret; with motion off it rests dim).
    void startBlinking();
    bool isBlinking() const { return m_blinking; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_opacity = 1.0;
    bool m_blinking = false;
};
