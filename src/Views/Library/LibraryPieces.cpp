#include "Views/Library/LibraryPieces.h"

#include "DesignSystem/OrvikTheme.h"
#include "Views/Shared/BadgeGeometry.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {
constexpr double kCapsulePadX = 8;
constexpr double kCapsulePadY = 1;

QFont capsuleFont() {
    QFont f = OrvikTheme::caption();
    f.setWeight(QFont::Medium);
    return f;
}
} // namespace

AccentCapsule::AccentCapsule(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

QSize AccentCapsule::sizeHint() const {
    const QFontMetricsF metrics(capsuleFont());
    return {int(std::ceil(metrics.horizontalAdvance(m_text) + 2 * kCapsulePadX)),
            int(std::ceil(metrics.height() + 2 * kCapsulePadY))};
}

void AccentCapsule::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QSizeF content = sizeHint();
    const QRectF shape(QPointF(0, (height() - content.height()) / 2), content);
    p.fillPath(BadgeGeometry::capsule(shape), OrvikTheme::accentSubtle().resolve(this));
    p.setFont(capsuleFont());
    p.setPen(OrvikTheme::accent().resolve(this));
    p.drawText(shape, Qt::AlignCenter | Qt::TextSingleLine, m_text);
}

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, ColorSource color, QWidget* parent)
    : QWidget(parent), m_text(text), m_font(font), m_color(std::move(color)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void ElidedLabel::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QString ElidedLabel::shownText() const {
    QString line = m_text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QFontMetricsF(m_font).elidedText(line, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetricsF metrics(m_font);
    return {int(std::ceil(metrics.horizontalAdvance(m_text))), int(std::ceil(metrics.height()))};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(m_font);
    p.setPen(m_color().resolve(this));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}
