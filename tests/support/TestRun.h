#pragma once

// The body every test program's main shares: the Qt application object, test mode on, and a fresh
// application folder in a temporary directory so no test touches the real one; then the tests,
// and a bounded wait for the pooled work they started.

#include "Services/AppDirectory.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace TestRun {

// `setUp` runs once the application object exists, before the first test.
template <class Application> int run(int argc, char** argv, void (*setUp)() = nullptr) {
    QStandardPaths::setTestModeEnabled(true);
    Application app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");

    QTemporaryDir appFolder(QDir::tempPath() + QStringLiteral("/orvik-test-XXXXXX"));
    if (!appFolder.isValid())
        return 2;
    AppDirectory::setPathForTesting(appFolder.filePath(QStringLiteral("OrvikLocal")));
    if (setUp)
        setUp();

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

} // namespace TestRun
