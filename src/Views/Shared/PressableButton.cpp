#include "Views/Shared/PressableButton.h"

#include "DesignSystem/Icons.h"
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace {

constexpr double kSymbolTextGap = 6;

} // namespace

PressableButton::PressableButton(QWidget* parent)
    : QAbstractButton(parent), font_(OrvikTheme::body()),
      foreground_([] { return OrvikTheme::textSecondary; }) {
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::pressed, this,
            [this] { Motion::animate(this, "pressScale", pressedScale, Motion::press()); });
    connect(this, &QAbstractButton::released, this,
            [this] { Motion::animate(this, "pressScale", 1.0, Motion::press()); });
}

void PressableButton::setPressScale(double scale) {
    if (scale == pressScale_)
        return;
    pressScale_ = scale;
    update();
}

void PressableButton::setSymbol(const QString& symbol, double size, double strokeWidth) {
    symbol_ = symbol;
    symbolSize_ = size;
    strokeWidth_ = strokeWidth;
    updateGeometry();
    update();
}

void PressableButton::setDimmedWhenDisabled(bool dimmed) {
    dimmedWhenDisabled_ = dimmed;
    update();
}

void PressableButton::setLabelFont(const QFont& font) {
    font_ = font;
    updateGeometry();
    update();
}

void PressableButton::setForeground(ColorSource color) {
    foreground_ = std::move(color);
    update();
}

QColor PressableButton::foregroundColor() const {
    return foreground_().resolve(this);
}

QSize PressableButton::sizeHint() const {
    const QFontMetricsF metrics(font_);
    double width = 0;
    double height = 0;
    if (!symbol_.isEmpty()) {
        width += symbolSize_;
        height = symbolSize_;
    }
    if (!text().isEmpty()) {
        width += metrics.horizontalAdvance(text()) + (symbol_.isEmpty() ? 0 : kSymbolTextGap);
        height = std::max(height, metrics.height());
    }
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void PressableButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r = rect();
    if (pressScale_ != 1.0) {
        p.translate(r.center());
        p.scale(pressScale_, pressScale_);
        p.translate(-r.center());
    }
    if (!isEnabled() && dimmedWhenDisabled_)
        p.setOpacity(disabledOpacity);
    paintBackground(p, r);
    paintLabel(p, r);
}

void PressableButton::paintBackground(QPainter&, const QRectF&) {}

void PressableButton::paintLabel(QPainter& p, const QRectF& r) {
    const QColor color = foregroundColor();
    const QFontMetricsF metrics(font_);
    const double textWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text());
    const double symbolWidth = symbol_.isEmpty() ? 0 : symbolSize_;
    const double gap = symbolWidth > 0 && textWidth > 0 ? kSymbolTextGap : 0;
    double x = r.center().x() - (symbolWidth + gap + textWidth) / 2;
    if (symbolWidth > 0) {
        Icons::paint(p, QRectF(x, r.center().y() - symbolSize_ / 2, symbolSize_, symbolSize_), symbol_, color,
                     strokeWidth_);
        x += symbolWidth + gap;
    }
    if (textWidth > 0) {
        p.setFont(font_);
        p.setPen(color);
        p.drawText(QRectF(x, r.top(), textWidth + 1, r.height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    }
}
