/*
 * Centres a window on the active one, then clamps it to the available area of that screen.
 */
#include "App/Shell/WindowPlacement.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

void placeOverOpener(QWidget* window) {
    QWidget* from = QApplication::activeWindow();
    if (!from || from == window)
        return;
    QRect frame(QPoint(), window->size());
    frame.moveCenter(from->frameGeometry().center());
    if (const QScreen* screen = from->screen()) {
        const QRect room = screen->availableGeometry();
        // The max comes last, so a window too wide keeps its left edge on screen. With room 0 to
        // 1919 and width 800, left 1500 becomes 1119.
        frame.moveLeft(std::max(room.left(), std::min(frame.left(), room.right() - frame.width())));
        frame.moveTop(std::max(room.top(), std::min(frame.top(), room.bottom() - frame.height())));
    }
    window->move(frame.topLeft());
}
