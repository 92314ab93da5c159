#include "Views/Shared/ProgressBar.h"

#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

constexpr double kThickness = 4;

} // namespace

ProgressBar::ProgressBar(Change change, QWidget* parent) : QWidget(parent), m_change(change) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressBar::setValue(double fraction) {
    fraction = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    if (fraction == m_value)
        return;
    m_value = fraction;
    if (m_change == Change::jump || !Motion::animate(this, "shown", fraction, Motion::progress()))
        setShown(fraction);
}

void ProgressBar::setShown(double fraction) {
    m_shown = fraction;
    update();
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double thickness = std::min<double>(kThickness, height());
    const QRectF track(0, (height() - thickness) / 2, width(), thickness);
    const double radius = thickness / 2;
    QColor back = OrvikTheme::accent().resolve(this);
    back.setAlphaF(0.15f);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(track, radius, radius);
    if (m_shown <= 0)
        return;
    QRectF bar = track;
    bar.setWidth(std::max(track.height(), track.width() * m_shown));
    p.setBrush(OrvikTheme::accent().resolve(this));
    p.drawRoundedRect(bar, radius, radius);
}
