/*
 * Paints the library's small buttons, progress bar, spinner and line by hand. Colours are resolved
 * while painting, so a repaint picks up the current theme. The progress bar keeps the requested
 * fraction apart from the drawn one, which an animation moves through the shown property. The
 * spinner turns on a timer that runs only while it is visible.
 */
#include "Views/Library/FooterControls.h"

#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kSmallHeight = 22;
constexpr int kPadX = 10;
constexpr double kButtonRadius = 5;

} // namespace

FooterButton::FooterButton(Style style, const QString& title, QWidget* parent)
    : PressableButton(parent), m_style(style) {
    setText(title);
    setLabelFont(OrvikTheme::font(12));
    setCursor(Qt::PointingHandCursor);
    switch (style) {
    case Style::bordered:
        setForeground([] { return OrvikTheme::textPrimary; });
        break;
    case Style::prominent:
        setForeground([] { return DynamicColor{0xFFFFFF, 0xFFFFFF}; });
        break;
    case Style::plain:
        setForeground([] { return OrvikTheme::textTertiary; });
        break;
    }
}

// Adds the room paintBackground needs around the label. A label of 40 by 15 gives 60 by 22 with a
// background; a plain button has no padding but is at least 16 by 16, so it stays easy to hit.
QSize FooterButton::sizeHint() const {
    const QSize label = PressableButton::sizeHint();
    if (m_style == Style::plain)
        return {std::max(label.width(), 16), std::max(label.height(), 16)};
    return {label.width() + 2 * kPadX, std::max(kSmallHeight, label.height() + 4)};
}

void FooterButton::paintBackground(QPainter& p, const QRectF& rect) {
    if (m_style == Style::plain)
        return;
    // The half pixel inset centres the 1 px border on whole pixels, which keeps it sharp and
    // inside the widget.
    const QRectF box = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, kButtonRadius, kButtonRadius);
    if (m_style == Style::prominent) {
        QColor fill = OrvikTheme::accent().resolve(this);
        if (isDown())
            fill = fill.darker(115);
        p.fillPath(path, fill);
        return;
    }
    QColor fill = OrvikTheme::surfaceSecondary.resolve(this);
    if (isDown())
        fill = fill.darker(108);
    p.fillPath(path, fill);
    p.setPen(QPen(OrvikTheme::border.resolve(this), 1));
    p.drawPath(path);
}

FooterProgressBar::FooterProgressBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("progressBar"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FooterProgressBar::setValue(double fraction) {
    // NaN passes through clamp unchanged and never equals the stored value, so any fraction that
    // is not finite becomes 0 first.
    fraction = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    // Compares with the target and not the drawn fraction, so repeating a value in mid-glide does
    // not restart the animation.
    if (fraction == m_value)
        return;
    m_value = fraction;
    // The name must match the declared property. When no animation is started, the bar jumps
    // straight to the value.
    if (!Motion::animate(this, "shown", fraction, Motion::progress()))
        setShown(fraction);
}

void FooterProgressBar::setShown(double fraction) {
    m_shown = fraction;
    update();
}

void FooterProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(0, 1, 0, -1);
    const double radius = track.height() / 2;
    QColor back = OrvikTheme::accent().resolve(this);
    back.setAlphaF(0.15f);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(track, radius, radius);
    if (m_shown <= 0)
        return;
    QRectF bar = track;
    // A bar narrower than its height could not keep its round ends. In a track 120 wide and 4
    // high, 1% would be 1.2 px and is drawn as 4.
    bar.setWidth(std::max(track.height(), track.width() * m_shown));
    p.setBrush(OrvikTheme::accent().resolve(this));
    p.drawRoundedRect(bar, radius, radius);
}

DiscoverSpinner::DiscoverSpinner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("searchSpinner"));
    setFixedSize(sizeHint());
    // Without motion there is no timer and the ring stands still, which is why the show and hide
    // handlers test for null.
    if (Motion::enabled()) {
        m_timer = new QTimer(this);
        m_timer->setInterval(33);
        connect(m_timer, &QTimer::timeout, this, [this] {
            // Steps of 12 degrees make a full turn in 30 ticks, about one second.
            m_angle = (m_angle + 12) % 360;
            update();
        });
    }
}

void DiscoverSpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_timer)
        m_timer->start();
}

void DiscoverSpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (m_timer)
        m_timer->stop();
}

void DiscoverSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor track = OrvikTheme::textTertiary.resolve(this);
    track.setAlphaF(0.3f);
    p.setPen(QPen(track, 2));
    p.drawEllipse(ring);
    p.setPen(QPen(OrvikTheme::textSecondary.resolve(this), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, anticlockwise; the negated start makes the 100
    // degree arc run clockwise as the angle grows.
    p.drawArc(ring, -m_angle * 16, 100 * 16);
}

DiscoverHairline::DiscoverHairline(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DiscoverHairline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor line = OrvikTheme::border.resolve(this);
    p.fillRect(rect(), line);
}
