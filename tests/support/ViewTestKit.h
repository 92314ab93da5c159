#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>

// What widget tests share: the application set up as the views expect it, and small drivers for
// real widgets (find by object name, click, type, hover, wait for a condition with a bound).
namespace ViewTestKit {

// Turns motion off and starts the theme's styling of windows; the fonts are resolved as the
// application resolves them (FontResolution), so tests measure what users see. Called by the test
// main of widget tests (and by the screenshot tool).
void setUpApplication(bool motion = false);

// The widget under `root` with this object name and type, or nullptr.
template <typename T = QWidget> T* find(QWidget* root, const QString& objectName) {
    return root->findChild<T*>(objectName);
}

// A left click at the centre (or `at`), with press and release delivered as the platform does.
void click(QWidget* widget, QPoint at = {});
// Presses the left button and holds it (for states shown while pressed); `release` lets it go.
void press(QWidget* widget, QPoint at = {});
void release(QWidget* widget, QPoint at = {});
// Types `text` into the widget, which gets the focus first.
void type(QWidget* widget, const QString& text);
// Moves the pointer onto the widget (enter and hover events), or off it again.
void hover(QWidget* widget);
void unhover(QWidget* widget);

// Processes events until `condition` holds or `timeoutMs` has passed; the result of the last test.
// The default bound only guards against a hang, so a slow, busy machine still gets there.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 30000);

// Shows a top-level widget and waits until it is exposed.
bool showAndWait(QWidget* window);

// The colour of one pixel of the widget as it paints now.
QColor pixel(QWidget* widget, QPoint at);

} // namespace ViewTestKit
