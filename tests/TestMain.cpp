// The one test main: the right Qt application object, test mode on, and a fresh
// application folder in a temporary directory so no test touches the real one. Widget tests also
// get pinned fonts, motion off and the theme's window styling.
#include "Services/AppDirectory.h"

#include <QStandardPaths>
#include <QTemporaryDir>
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
    return RUN_ALL_TESTS();
}
