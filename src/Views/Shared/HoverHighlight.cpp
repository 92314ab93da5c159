#include "Views/Shared/HoverHighlight.h"

#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

HoverHighlight::HoverHighlight(QWidget* target, double cornerRadius)
    : QObject(target), target_(target), cornerRadius_(cornerRadius) {
    target->installEventFilter(this);
}

bool HoverHighlight::eventFilter(QObject* watched, QEvent* event) {
    if (watched != target_)
        return false;
    switch (event->type()) {
    case QEvent::Enter:
        setHovering(true);
        break;
    case QEvent::Leave:
    case QEvent::Hide:
        setHovering(false);
        break;
    case QEvent::Paint:
        // Painted before the widget's own paint event, so the content lies on top.
        if (strength_ > 0) {
            QPainter p(target_);
            p.setRenderHint(QPainter::Antialiasing);
            QColor fill = OrvikTheme::surfaceSecondary.resolve(target_);
            fill.setAlphaF(float(strength_));
            QPainterPath path;
            path.addRoundedRect(QRectF(target_->rect()), cornerRadius_, cornerRadius_);
            p.fillPath(path, fill);
        }
        break;
    default:
        break;
    }
    return false;
}

void HoverHighlight::setHovering(bool hovering) {
    if (hovering == hovering_)
        return;
    hovering_ = hovering;
    Motion::animate(this, "strength", hovering ? 1.0 : 0.0, Motion::hover());
    emit hoveringChanged(hovering);
}

void HoverHighlight::setStrength(double strength) {
    if (strength == strength_)
        return;
    strength_ = strength;
    target_->update();
}
