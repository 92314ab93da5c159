#include "Views/Shared/StyledButton.h"

#include "DesignSystem/OrvikTheme.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

// White in both appearances, as on a coloured fill.
constexpr DynamicColor kOnFill{0xFFFFFF, 0xFFFFFF};

} // namespace

StyledButton::Metrics StyledButton::regular() {
    return Metrics{OrvikTheme::body(), 10, 0, 24, 6, 2, 20};
}

StyledButton::Metrics StyledButton::small() {
    return Metrics{OrvikTheme::font(12), 10, 2, 22, 5, 0, 16};
}

StyledButton::StyledButton(Style style, const QString& text, const Metrics& metrics, QWidget* parent)
    : PressableButton(parent), m_style(style), m_metrics(metrics) {
    setText(text);
    setLabelFont(metrics.font);
    setStyle(style);
}

void StyledButton::setStyle(Style style) {
    m_style = style;
    switch (style) {
    case Style::prominent:
    case Style::destructive:
        setForeground([] { return kOnFill; });
        break;
    case Style::bordered:
        setForeground([] { return OrvikTheme::textPrimary; });
        break;
    case Style::plain:
        setForeground([] { return OrvikTheme::textSecondary; });
        break;
    }
    updateGeometry();
    update();
}

std::optional<QColor> StyledButton::fillColor(Style style, Appearance appearance) {
    switch (style) {
    case Style::prominent:
        return OrvikTheme::fillForWhiteText(OrvikTheme::accent().resolve(appearance));
    case Style::destructive:
        return OrvikTheme::fillForWhiteText(OrvikTheme::danger.resolve(appearance));
    case Style::bordered:
        return OrvikTheme::surfaceSecondary.resolve(appearance);
    case Style::plain:
        break;
    }
    return std::nullopt;
}

QColor StyledButton::labelColor(Style style, Appearance appearance) {
    switch (style) {
    case Style::prominent:
    case Style::destructive:
        return kOnFill.resolve(appearance);
    case Style::bordered:
        return OrvikTheme::textPrimary.resolve(appearance);
    case Style::plain:
        break;
    }
    return OrvikTheme::textSecondary.resolve(appearance);
}

QSize StyledButton::sizeHint() const {
    const QSize label = PressableButton::sizeHint();
    if (m_style == Style::plain) {
        const int width = int(std::ceil(label.width() + 2 * m_metrics.plainPaddingX));
        return {std::max(width, m_metrics.plainMinimum), std::max(label.height(), m_metrics.plainMinimum)};
    }
    return {int(std::ceil(label.width() + 2 * m_metrics.paddingX)),
            std::max(m_metrics.minimumHeight, int(std::ceil(label.height() + 2 * m_metrics.paddingY)))};
}

void StyledButton::paintBackground(QPainter& p, const QRectF& rect) {
    if (m_style == Style::plain)
        return;
    const double line = OrvikTheme::Spacing::hairline;
    const QRectF box = rect.adjusted(line, line, -line, -line);
    const double radius = m_metrics.radius;
    if (m_style == Style::bordered) {
        QColor fill = *fillColor(m_style, OrvikTheme::appearanceOf(this));
        if (isDown())
            fill = fill.darker(106);
        p.setBrush(fill);
        p.setPen(QPen(OrvikTheme::border.resolve(this).darker(108), line * 2));
        p.drawRoundedRect(box, radius, radius);
        return;
    }
    QColor fill = *fillColor(m_style, OrvikTheme::appearanceOf(this));
    if (isDown())
        fill = fill.darker(112);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, radius, radius);
}
