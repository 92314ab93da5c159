#include "Platform/KeychainCredentialStore.h"
#include "Services/AppSettings.h"
#include "support/AppFolderFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Runs the event loop until `done` holds, for at most ten seconds.
bool waitUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    poll.start(10);
    if (!done())
        loop.exec();
    return done();
}

// These talk to the real secret service of the session bus (the test script starts one with an
// unlocked keyring); each test uses an item of its own and removes it again.
class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus";
        AppFolderFiles::reset();
    }
    void TearDown() override {
        if (store)
            QCoro::waitFor(store->write(QString()));
    }

    std::shared_ptr<KeychainCredentialStore> store = std::make_shared<KeychainCredentialStore>(
        QStringLiteral("OrvikLocal tests"), QUuid::createUuid().toString(QUuid::WithoutBraces));
};

TEST_F(KeychainTest, StoresReadsAndRemovesTheItem) {
    EXPECT_EQ(QCoro::waitFor(store->read()), std::nullopt);
    EXPECT_TRUE(QCoro::waitFor(store->write(QStringLiteral("hf_first"))));
    EXPECT_EQ(QCoro::waitFor(store->read()), QStringLiteral("hf_first"));
    EXPECT_TRUE(QCoro::waitFor(store->write(QString())));
    EXPECT_EQ(QCoro::waitFor(store->read()), std::nullopt);
    EXPECT_TRUE(QCoro::waitFor(store->write(QString()))); // removing nothing is fine
}

TEST_F(KeychainTest, CallsTakeEffectInTheOrderTheyWereMade) {
    auto a = store->write(QStringLiteral("hf_a"));
    auto b = store->write(QStringLiteral("hf_b"));
    auto removed = store->write(QString());
    auto midway = store->read();
    auto last = store->write(QStringLiteral("hf_last"));
    auto final = store->read();
    EXPECT_EQ(QCoro::waitFor(final), QStringLiteral("hf_last"));
    EXPECT_EQ(QCoro::waitFor(midway), std::nullopt);
    for (auto* task : {&a, &b, &removed, &last})
        EXPECT_TRUE(QCoro::waitFor(*task));
}

TEST_F(KeychainTest, SettingsMoveAnOldFilesTokenIntoTheStore) {
    const QString name = QStringLiteral("settings.json");
    AppFolderFiles::write(
        name,
        R"({"autoVerifyDownloads":true,"contextLengthCap":0,"defaultParams":{"temperature":0.7,"topP":0.95},)"
        R"("defaultSystemPrompt":"","gpuCacheLimitMB":0,"hfToken":"hf_legacy","keepModelLoaded":true,)"
        R"("menuBarExtraEnabled":true})");
    const auto fileHolds = [&](const QByteArray& text) {
        return AppFolderFiles::read(name).contains(text);
    };
    {
        AppSettings settings(store);
        EXPECT_EQ(settings.hfToken(), QStringLiteral("hf_legacy"));
        EXPECT_TRUE(waitUntil([&] { return fileHolds(R"("hfToken":"")"); }));
    }
    EXPECT_EQ(QCoro::waitFor(store->read()), QStringLiteral("hf_legacy"));

    // The next start finds the token in the store alone.
    AppSettings next(store);
    EXPECT_TRUE(waitUntil([&] { return !next.hfToken().isEmpty(); }));
    EXPECT_EQ(next.hfToken(), QStringLiteral("hf_legacy"));
    EXPECT_FALSE(fileHolds("hf_legacy"));
}

} // namespace

namespace {

// Without a reachable secret service every call fails and the secret is written nowhere: the
// check runs in a child process of this test binary, whose session bus address leads nowhere
// and whose home and data folders are fresh, so that anything written in clear would be found.
constexpr char kChildFlag[] = "ORVIK_TEST_WITHOUT_SECRET_SERVICE";

bool containsSecretBelow(const QString& folder, const QByteArray& secret) {
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret))
            return true;
    }
    return false;
}

TEST(KeychainWithoutSecretService, FailsAndKeepsTheTokenInMemoryOnly) {
    if (!qEnvironmentVariableIsSet(kChildFlag)) {
        QTemporaryDir sandbox;
        ASSERT_TRUE(sandbox.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildFlag), QStringLiteral("1"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + sandbox.filePath("no-bus"));
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
            QDir().mkpath(sandbox.filePath(QString::fromLatin1(name)));
            env.insert(QString::fromLatin1(name), sandbox.filePath(QString::fromLatin1(name)));
        }
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=KeychainWithoutSecretService.*")});
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_FALSE(containsSecretBelow(sandbox.path(), "hf_in_clear"));
        return;
    }
    auto store = std::make_shared<KeychainCredentialStore>(QStringLiteral("OrvikLocal tests"),
                                                           QStringLiteral("nowhere"));
    EXPECT_FALSE(QCoro::waitFor(store->write(QStringLiteral("hf_in_clear"))));
    EXPECT_EQ(QCoro::waitFor(store->read()), std::nullopt);

    AppSettings settings(store);
    settings.hfToken.setValue(QStringLiteral("hf_in_clear"));
    EXPECT_FALSE(QCoro::waitFor(store->write(QStringLiteral("hf_in_clear")))); // after the setter's own write
    EXPECT_EQ(settings.hfToken(), QStringLiteral("hf_in_clear"));
    EXPECT_TRUE(AppFolderFiles::read(QStringLiteral("settings.json")).contains(R"("hfToken":"")"));
    // The application folder goes away with the child; look at it before.
    EXPECT_FALSE(containsSecretBelow(AppFolderFiles::path(QString()), "hf_in_clear"));
}

} // namespace
