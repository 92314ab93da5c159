#include "Platform/PlatformText.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/CacheLimit.h"
#include "ViewModels/ShortcutList.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <orvik/memory.h>

using TestSupport::spinUntil;

namespace {

class SettingsLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
        orvik::memory::setCacheLimit(kUntouched);
    }
    void TearDown() override {
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    void start(std::optional<QString> storedToken = std::nullopt) {
        auto store = std::make_shared<InMemoryCredentialStore>();
        store->item = storedToken;
        AppModel::Environment env;
        env.credentials = store;
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        app = std::make_unique<AppModel>(env);
    }

    static QString settingsFile() { return AppDirectory::path() + QStringLiteral("/settings.json"); }

    static constexpr size_t kUntouched = 777;
    std::unique_ptr<AppModel> app;
};

} // namespace

TEST_F(SettingsLogicTest, CacheLimitBytesAreCheckedForOverflow) {
    const struct {
        qint64 megabytes;
        std::optional<qint64> bytes;
    } cases[] = {
        {std::numeric_limits<qint64>::min(), std::nullopt},
        {-5, std::nullopt},
        {0, std::nullopt},
        {1, 1048576},
        {2048, 2147483648},
        {CacheLimit::kLargestMegabytes, CacheLimit::kLargestMegabytes * 1048576},
        {CacheLimit::kLargestMegabytes + 1, std::nullopt},
        {std::numeric_limits<qint64>::max(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CacheLimit::bytes(c.megabytes), c.bytes) << c.megabytes;
    EXPECT_EQ(CacheLimit::kLargestMegabytes + 1, qint64(1) << 43);
}

TEST_F(SettingsLogicTest, AStoredLimitTooLargeForABytesCountIsNotAppliedAtStart) {
    QFile file(settingsFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        R"({"autoVerifyDownloads":true,"contextLengthCap":0,"defaultParams":{"temperature":0.7,"topP":0.95},)"
        R"("defaultSystemPrompt":"","gpuCacheLimitMB":8796093022208,"hfToken":"","keepModelLoaded":true,)"
        R"("menuBarExtraEnabled":true})");
    file.close();
    start();
    EXPECT_EQ(app->settings()->gpuCacheLimitMB(), 8796093022208);
    EXPECT_EQ(orvik::memory::cacheLimit(), kUntouched);
}

TEST_F(SettingsLogicTest, TheHubClientIsReplacedOncePerTokenChange) {
    start(QStringLiteral("hf_stored"));
    ASSERT_TRUE(spinUntil([&] { return app->settings()->hfToken() == QStringLiteral("hf_stored"); }));
    ASSERT_TRUE(spinUntil([&] { return app->downloads()->hub().token() == QStringLiteral("hf_stored"); }));

    // Showing the stored token replaces nothing; each keystroke that changes it does.
    QSignalSpy replaced(app->downloads(), &DownloadManager::hubChanged);
    app->settings()->hfToken.setValue(QStringLiteral("hf_stored"));
    EXPECT_EQ(replaced.count(), 0);
    for (const QString& typed : {QStringLiteral("h"), QStringLiteral("hf"), QStringLiteral("hf_9")})
        app->settings()->hfToken.setValue(typed);
    EXPECT_EQ(replaced.count(), 3);
    EXPECT_EQ(app->downloads()->hub().token(), QStringLiteral("hf_9"));
    app->settings()->hfToken.setValue(QString());
    EXPECT_EQ(replaced.count(), 4);
    EXPECT_EQ(app->downloads()->hub().token(), std::nullopt) << "an empty token sends no authorization";
}

TEST(ShortcutListTest, TheEightRowsInOrderWithThisPlatformsKeyNames) {
    const QList<std::pair<QString, QString>> table{
        {QStringLiteral("⌘N"), QStringLiteral("New chat")},
        {QStringLiteral("⌘K"), QStringLiteral("Model switcher")},
        {QStringLiteral("⌘L"), QStringLiteral("Model library")},
        {QStringLiteral("⌘F"), QStringLiteral("Search chats")},
        {QStringLiteral("⌘↩"), QStringLiteral("Send message")},
        {QStringLiteral("⇧⌘E"), QStringLiteral("Export conversation")},
        {QStringLiteral("⌥Space"), QStringLiteral("Quick Chat panel (global)")},
        {QStringLiteral("⌘,"), QStringLiteral("Settings")},
    };
    const QList<ShortcutList::Row>& rows = ShortcutList::rows();
    ASSERT_EQ(rows.size(), table.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].action, table[i].second);
        EXPECT_EQ(rows[i].keys, PlatformText::keysFromSigns(table[i].first)) << rows[i].action.toStdString();
#ifndef Q_OS_MACOS
        for (const QChar sign : QStringLiteral("⌘⇧⌥↩"))
            EXPECT_FALSE(rows[i].keys.contains(sign)) << rows[i].keys.toStdString();
        EXPECT_FALSE(rows[i].keys.isEmpty());
#endif
    }
}
