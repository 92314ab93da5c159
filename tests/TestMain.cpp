// The one test main: the right Qt application object, test mode on, and a fresh
// application folder in a temporary directory so no test touches the real one. Widget tests also
// get pinned fonts, motion off and the theme's window styling.
#include "Services/AppDirectory.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtGlobal>
#include <gtest/gtest.h>

#ifdef ORVIK_TEST_WIDGETS
#include "support/ViewTestKit.h"

#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <clocale>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    TestApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");

    QTemporaryDir appFolder(QDir::tempPath() + QStringLiteral("/orvik-test-XXXXXX"));
    if (!appFolder.isValid())
        return 2;
    AppDirectory::setPathForTesting(appFolder.filePath(QStringLiteral("OrvikLocal")));
#ifdef ORVIK_TEST_WIDGETS
    ViewTestKit::setUpApplication();
#endif

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The application object waits for pooled work without a bound when it goes; a task a test
    // left blocked would hang the run until the harness's timeout, far from its cause.
    if (!QThreadPool::globalInstance()->waitForDone(30000)) {
        std::fputs("tests: pooled work still runs 30 s after the last test; a test left it blocked\n",
                   stderr);
        std::fflush(stderr);
        std::_Exit(result != 0 ? result : 3);
    }
    return result;
}
