#include "Platform/SingleInstance.h"
#include "support/AppProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A folder held by a run that opens no window (as --verify holds it) cannot be handed over to: the
// start says why, on standard error and in an alert, and takes nothing over.
TEST(HeldFolderStart, AStartBesideAHolderThatDoesNotAnswerSaysSoAndTakesNothingOver) {
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("OrvikLocal"));
    ASSERT_TRUE(QDir().mkpath(folder));
    SingleInstance holder(folder);
    ASSERT_TRUE(holder.claim());

    QProcess application;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), QFileInfo(folder).absolutePath());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    application.setProcessEnvironment(env);
    application.setProgram(QStringLiteral(ORVIK_APP_EXECUTABLE));
    application.start();
    ASSERT_TRUE(application.waitForStarted(10000));

    // The alert waits for the user, so the line on standard error is what the test reads.
    QByteArray err;
    const QByteArray expected =
        "error: Orvik Local is already running with this application folder and did not answer. "
        "Open it again once the other Orvik Local has quit.\n";
    for (int i = 0; i < 600 && !err.contains(expected) && application.state() != QProcess::NotRunning; ++i) {
        application.waitForReadyRead(100);
        err += application.readAllStandardError();
    }
    err += application.readAllStandardError();
    EXPECT_TRUE(err.contains(expected)) << err.toStdString() << " exit " << application.exitCode();

    QLocalSocket probe;
    probe.connectToServer(holder.socketPath());
    EXPECT_FALSE(probe.waitForConnected(200)) << "the refused start listens in the holder's place";

    application.kill();
    ASSERT_TRUE(TestSupport::waitForExit(application, std::chrono::seconds(10)));
}

} // namespace
