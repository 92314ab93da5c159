/*
 * Adds a padded, rounded accent fill to the base button, whose own size hint supplies the label's
 * size.
 */
#include "Views/Chat/ProminentButton.h"

#include "DesignSystem/OrvikTheme.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

ProminentButton::ProminentButton(const QString& text, const QFont& font, double horizontalPadding,
                                 double verticalPadding, double cornerRadius, QWidget* parent)
    : PressableButton(parent), m_horizontalPadding(horizontalPadding), m_verticalPadding(verticalPadding),
      m_cornerRadius(cornerRadius) {
    setText(text);
    setLabelFont(font);
    // White in both appearances, as on the accent.
    setForeground([] { return DynamicColor{0xFFFFFF, 0xFFFFFF}; });
}

QSize ProminentButton::sizeHint() const {
    const QSize label = PressableButton::sizeHint();
    // Padding counts once per side and the sum rounds up, so a fractional width is not cut: a 60
    // px label with 10.3 px padding gives 80.6, hence 81.
    return {int(std::ceil(label.width() + 2 * m_horizontalPadding)),
            int(std::ceil(label.height() + 2 * m_verticalPadding))};
}

void ProminentButton::paintBackground(QPainter& painter, const QRectF& rect) {
    QPainterPath path;
    path.addRoundedRect(rect, m_cornerRadius, m_cornerRadius);
    // The accent is resolved on each paint, not stored.
    painter.fillPath(path, OrvikTheme::accent().resolve(this));
}
