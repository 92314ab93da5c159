#include "Views/Shared/BubbleFrame.h"

#include "DesignSystem/OrvikTheme.h"
#include "Views/Shared/Surface.h"

#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

BubbleFrame::BubbleFrame(Fill fill, QWidget* parent) : QWidget(parent), m_fill(fill) {
    // A bubble that grows downwards (a streamed reply) keeps what it has drawn above its lower
    // corners; a resize repaints only the new part and the band of the corners.
    setAttribute(Qt::WA_StaticContents);
}

void BubbleFrame::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const QSize before = event->oldSize();
    if (before.width() != width()) {
        update();
        return;
    }
    const int corners = int(std::ceil(OrvikTheme::Radius::bubble)) + 2;
    const int top = std::max(0, std::min(before.height(), height()) - corners);
    update(QRect(0, top, width(), std::max(before.height(), height()) - top));
}

void BubbleFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double radius = OrvikTheme::Radius::bubble;
    if (m_fill == Fill::tinted)
        Surface::paint(p, QRectF(rect()), radius, OrvikTheme::accentSubtle().resolve(this));
    else
        Surface::paint(p, QRectF(rect()), radius, OrvikTheme::surface.resolve(this),
                       OrvikTheme::border.resolve(this), OrvikTheme::Spacing::hairline);
}
