#include "Views/Library/LibraryButton.h"

#include "DesignSystem/OrvikTheme.h"

#include <QPainter>

namespace {

constexpr int kPaddingX = 10;
constexpr int kHeight = 24;
constexpr double kRadius = 6;
constexpr DynamicColor kOnAccent{0xFFFFFF, 0xFFFFFF};

} // namespace

LibraryButton::LibraryButton(Style style, const QString& text, QWidget* parent)
    : PressableButton(parent), m_style(style) {
    setText(text);
    setLabelFont(OrvikTheme::body());
    setStyle(style);
}

void LibraryButton::setStyle(Style style) {
    m_style = style;
    switch (style) {
    case Style::bordered:
        setForeground([] { return OrvikTheme::textPrimary; });
        break;
    case Style::prominent:
        setForeground([] { return kOnAccent; });
        break;
    case Style::plain:
        setForeground([] { return OrvikTheme::textSecondary; });
        break;
    }
    updateGeometry();
    update();
}

QSize LibraryButton::sizeHint() const {
    const QSize label = PressableButton::sizeHint();
    if (m_style == Style::plain)
        return {label.width() + 4, std::max(label.height(), 20)};
    return {label.width() + 2 * kPaddingX, kHeight};
}

void LibraryButton::paintBackground(QPainter& p, const QRectF& rect) {
    if (m_style == Style::plain)
        return;
    const double line = OrvikTheme::Spacing::hairline;
    const QRectF box = QRectF(rect).adjusted(line, line, -line, -line);
    if (m_style == Style::prominent) {
        QColor fill = OrvikTheme::accent().resolve(this);
        if (isDown())
            fill = fill.darker(112);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(box, kRadius, kRadius);
        return;
    }
    QColor fill = OrvikTheme::surfaceSecondary.resolve(this);
    if (isDown())
        fill = fill.darker(106);
    p.setBrush(fill);
    p.setPen(QPen(OrvikTheme::border.resolve(this).darker(108), line * 2));
    p.drawRoundedRect(box, kRadius, kRadius);
}
