#include "Views/Chat/StreamingCaret.h"

#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"

#include <QPainter>
#include <QPropertyAnimation>

namespace {

qreal blinkCurve(qreal progress) {
    static const QEasingCurve half = Motion::caretBlink().curve;
    return progress < 0.5 ? half.valueForProgress(2 * progress) : half.valueForProgress(2 - 2 * progress);
}

} // namespace

StreamingCaret::StreamingCaret(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("caret"));
    connect(&ThemeStore::shared(), &ThemeStore::accentChoiceChanged, this, qOverload<>(&QWidget::update));
}

void StreamingCaret::setOpacity(double opacity) {
    m_opacity = opacity;
    update();
}

void StreamingCaret::startBlinking() {
    if (m_blinking)
        return;
    m_blinking = true;
    if (QPropertyAnimation* blink = Motion::animate(this, "opacity", kDimOpacity, Motion::caretBlink())) {
        // One loop is the fade out and back, each half on the blink's own curve; it never ends.
        blink->setStartValue(1.0);
        blink->setDuration(2 * blink->duration());
        QEasingCurve curve;
        curve.setCustomType(blinkCurve);
        blink->setEasingCurve(curve);
        blink->setLoopCount(-1);
    }
}

QSize StreamingCaret::sizeHint() const {
    return {2, int(ThemeStore::shared().chatFontSize() + 2)};
}

void StreamingCaret::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor color = OrvikTheme::accent().resolve(this);
    color.setAlphaF(float(m_opacity));
    p.fillRect(rect(), color);
}
