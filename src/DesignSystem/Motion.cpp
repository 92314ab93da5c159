#include "DesignSystem/Motion.h"

#include <QObject>
#include <QPointF>
#include <QPropertyAnimation>
#include <atomic>
#include <cmath>
#include <numbers>

namespace {

std::atomic<bool> motionOn{true};

// A damped spring from 0 to 1 over the settle time: response r seconds, damping fraction z.
template <int ResponseMs, int DampingPercent> double springCurve(double t) {
    constexpr double response = ResponseMs / 1000.0;
    constexpr double damping = DampingPercent / 100.0;
    constexpr double settle = response * 1.2;
    if (t >= 1)
        return 1;
    const double omega = 2 * std::numbers::pi / response;
    const double decay = damping * omega;
    const double omegaD = omega * std::sqrt(1 - damping * damping);
    const double s = t * settle;
    return 1 - std::exp(-decay * s) * (std::cos(omegaD * s) + decay / omegaD * std::sin(omegaD * s));
}

template <int ResponseMs, int DampingPercent> Motion::Animation spring() {
    QEasingCurve curve;
    curve.setCustomType(&springCurve<ResponseMs, DampingPercent>);
    return {curve, int(ResponseMs * 1.2)};
}

} // namespace

namespace Motion {

bool enabled() {
    return motionOn.load();
}

void setEnabled(bool on) {
    motionOn.store(on);
}

QEasingCurve easeOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

QEasingCurve easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

Animation hover() {
    return {easeOut(), 80};
}

Animation press() {
    return {easeOut(), 80};
}

Animation entrance() {
    return {easeOut(), 150};
}

Animation heroEntrance() {
    return {easeOut(), 250};
}

Animation caretBlink() {
    return {easeInOut(), 550};
}

Animation progress() {
    return {QEasingCurve(QEasingCurve::Linear), 300};
}

Animation spin() {
    return {QEasingCurve(QEasingCurve::Linear), 1000};
}

Animation jumpSpring() {
    return spring<250, 85>();
}

Animation disclosureSpring() {
    return spring<200, 85>();
}

QPropertyAnimation* animate(QObject* target, const QByteArray& property, const QVariant& to,
                            const Animation& animation) {
    for (QPropertyAnimation* running : target->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly))
        if (running->targetObject() == target && running->propertyName() == property)
            running->stop(); // deletes itself
    if (!enabled() || animation.durationMs <= 0) {
        target->setProperty(property.constData(), to);
        return nullptr;
    }
    auto* anim = new QPropertyAnimation(target, property, target);
    anim->setEndValue(to);
    anim->setDuration(animation.durationMs);
    anim->setEasingCurve(animation.curve);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
    return anim;
}

} // namespace Motion
