#include "Platform/SingleInstance.h"
#include "support/AppProcess.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct RunningApplication {
    QTemporaryDir home;
    QString folder;
    std::unique_ptr<QProcess> process;

    RunningApplication() : folder(home.filePath(QStringLiteral("OrvikLocal"))) {}
    ~RunningApplication() {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
};

} // namespace

TEST(SingleInstance, FirstStartIsPrimaryAndAListenerForLaterOnes) {
    QTemporaryDir home;
    SingleInstance instance(home.filePath(QStringLiteral("OrvikLocal")));
    EXPECT_EQ(instance.start(), SingleInstance::Role::primary);
    EXPECT_TRUE(QFile::exists(instance.lockPath()));
    EXPECT_TRUE(TestSupport::waitForListener(instance.socketPath(), 1s));
}

TEST(SingleInstance, SeparateFoldersDoNotMeet) {
    QTemporaryDir a, b;
    SingleInstance first(a.filePath(QStringLiteral("OrvikLocal")));
    SingleInstance second(b.filePath(QStringLiteral("OrvikLocal")));
    EXPECT_NE(first.lockPath(), second.lockPath());
    EXPECT_EQ(first.start(), SingleInstance::Role::primary);
    EXPECT_EQ(second.start(), SingleInstance::Role::primary);
}

// The running application is another process: a later start hands over to it, also when its
// lock file is older than any staleness age; once it has been killed, its lock is taken over.
TEST(SingleInstance, HandsOverToARunningApplicationAndTakesOverOnceItIsKilled) {
    RunningApplication app;
    SingleInstance probe(app.folder);
    app.process = TestSupport::startApplication(app.folder);
    ASSERT_TRUE(app.process->waitForStarted(10000));
    ASSERT_TRUE(TestSupport::waitForListener(probe.socketPath(), 20s)) << "the application never listened";

    {
        SingleInstance later(app.folder);
        EXPECT_EQ(later.start(), SingleInstance::Role::handedOver);
    }

    // A running instance never touches its lock: age alone must not make it stale.
    QFile lock(probe.lockPath());
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        lock.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    lock.close();
    {
        SingleInstance later(app.folder);
        EXPECT_EQ(later.start(), SingleInstance::Role::handedOver);
    }
    EXPECT_EQ(app.process->state(), QProcess::Running);

    app.process->kill();
    ASSERT_TRUE(TestSupport::waitForExit(*app.process, 10s));
    ASSERT_TRUE(QFile::exists(probe.lockPath())) << "a killed process leaves its lock behind";
    SingleInstance next(app.folder);
    EXPECT_EQ(next.start(1s), SingleInstance::Role::primary);
    EXPECT_TRUE(TestSupport::waitForListener(next.socketPath(), 1s));
}
