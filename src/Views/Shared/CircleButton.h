#pragma once

#include "Views/Shared/PressableButton.h"

// A round button filled with a theme colour, its symbol drawn white over it: the send buttons of
// the chat and of the compare window. The fill alone shows whether it can be pressed, so a
// disabled one is not faded as well.
class CircleButton : public PressableButton {
    Q_OBJECT

public:
    explicit CircleButton(int diameter, QWidget* parent = nullptr);

    void setFill(ColorSource fill);
    QColor fillColor() const;

    QSize sizeHint() const override;

protected:
    void paintBackground(QPainter& painter, const QRectF& rect) override;

private:
    int m_diameter;
    ColorSource m_fill;
};
