#pragma once

#include <QByteArray>
#include <QEasingCurve>
#include <QVariant>

class QObject;
class QPropertyAnimation;

// Every animation of the views goes through here, with one switch: with motion off (as in the
// tests), an animation sets its end value at once and nothing runs over time.
namespace Motion {

bool enabled();
void setEnabled(bool on);

struct Animation {
    QEasingCurve curve;
    int durationMs = 0;
};

QEasingCurve easeOut();
QEasingCurve easeInOut();

// Pointer enters or leaves, a button is pressed or let go: ease-out, 0.08 s.
Animation hover();
Animation press();
// The model-loading card's entrance, the transcript's scroll to a new message and its rows coming
// and going: ease-out, 0.15 s.
Animation entrance();
// The onboarding hero's entrance: ease-out, 0.25 s.
Animation heroEntrance();
// The streaming caret's blink, reversing at each end: ease-in-out, 0.55 s.
Animation caretBlink();
// A download bar's change of fraction: linear, 0.3 s.
Animation progress();
// One turn of an indeterminate spinner, repeated for as long as it is shown: linear, 1 s.
Animation spin();
// Springs with damping fraction 0.85: response 0.25 s (jump to bottom) and 0.2 s (disclosures,
// the model chip). The duration is the time the spring takes to settle.
Animation jumpSpring();
Animation disclosureSpring();

// Animates `property` of `target` to `to`, or sets it at once with motion off (nullptr then).
// The animation belongs to `target` and deletes itself when it ends; a running animation of the
// same property on the same target is stopped first, so the value never jumps back.
QPropertyAnimation* animate(QObject* target, const QByteArray& property, const QVariant& to,
                            const Animation& animation);

} // namespace Motion
