// The one test main: the right Qt application object for the folder's tests. Widget tests also
// get pinned fonts, motion off and the theme's window styling.
#include "support/TestRun.h"

#include <QtGlobal>

#ifdef ORVIK_TEST_WIDGETS
#include "support/ViewTestKit.h"

#include <QApplication>
#else
#include <QGuiApplication>
#endif

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef ORVIK_TEST_WIDGETS
    return TestRun::run<QApplication>(argc, argv, [] { ViewTestKit::setUpApplication(); });
#else
    return TestRun::run<QGuiApplication>(argc, argv);
#endif
}
