#include "Views/Shared/CircleButton.h"

#include "DesignSystem/OrvikTheme.h"

#include <QPainter>

CircleButton::CircleButton(int diameter, QWidget* parent)
    : PressableButton(parent), m_diameter(diameter), m_fill([] { return OrvikTheme::accent(); }) {
    setFixedSize(diameter, diameter);
    setDimmedWhenDisabled(false);
    setForeground([] { return DynamicColor{0xFFFFFF, 0xFFFFFF}; });
}

void CircleButton::setFill(ColorSource fill) {
    m_fill = std::move(fill);
    update();
}

QColor CircleButton::fillColor() const {
    return m_fill().resolve(this);
}

QSize CircleButton::sizeHint() const {
    return {m_diameter, m_diameter};
}

void CircleButton::paintBackground(QPainter& p, const QRectF& r) {
    p.setPen(Qt::NoPen);
    p.setBrush(fillColor());
    p.drawEllipse(r);
}
