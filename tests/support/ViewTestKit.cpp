#include "support/ViewTestKit.h"

#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/WindowAppearance.h"

#include <QApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QImage>
#include <QPointer>
#include <QTest>
#include <cstdio>
#include <cstdlib>

namespace ViewTestKit {

namespace {

QPoint centreOr(QWidget* widget, QPoint at) {
    return at.isNull() ? widget->rect().center() : at;
}

QPointer<QWidget> hovered;

const QPoint kParkedPointer(-10000, -10000);

} // namespace

void setUpApplication(bool motion) {
    Motion::setEnabled(motion);
    WindowAppearance::shared().install();
}

void click(QWidget* widget, QPoint at) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, centreOr(widget, at));
}

void press(QWidget* widget, QPoint at) {
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, centreOr(widget, at));
}

void release(QWidget* widget, QPoint at) {
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, centreOr(widget, at));
}

void type(QWidget* widget, const QString& text) {
    widget->setFocus(Qt::OtherFocusReason);
    QTest::keyClicks(widget, text);
}

void hover(QWidget* widget) {
    if (hovered && hovered != widget)
        unhover(hovered);
    const QPoint local = widget->rect().center();
    const QPointF localF{local};
    const QPointF global = widget->mapToGlobal(localF);
    QEnterEvent enter{localF, localF, global};
    QApplication::sendEvent(widget, &enter);
    if (widget->testAttribute(Qt::WA_Hover)) {
        QHoverEvent hoverEnter{QEvent::HoverEnter, localF, global, QPointF(-1, -1)};
        QApplication::sendEvent(widget, &hoverEnter);
    }
    QTest::mouseMove(widget, local);
    hovered = widget;
}

void unhover(QWidget* widget) {
    QCursor::setPos(kParkedPointer);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
    if (widget->testAttribute(Qt::WA_Hover)) {
        const QPointF outside(-1, -1);
        QHoverEvent hoverLeave(QEvent::HoverLeave, outside, widget->mapToGlobal(outside), QPointF(0, 0));
        QApplication::sendEvent(widget, &hoverLeave);
    }
    if (hovered == widget)
        hovered = nullptr;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(1);
    }
    return true;
}

bool showAndWait(QWidget* window) {
    // A pointer left over a spot by an earlier test would hover whatever appears there now.
    QCursor::setPos(kParkedPointer);
    window->show();
    return QTest::qWaitForWindowExposed(window);
}

QColor pixel(QWidget* widget, QPoint at) {
    const QImage image = widget->grab().toImage();
    const double dpr = image.devicePixelRatio();
    return image.pixelColor(QPoint(int(at.x() * dpr), int(at.y() * dpr)));
}

} // namespace ViewTestKit
