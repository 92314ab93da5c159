#include "Services/AppSettings.h"
#include "support/AppFolderFiles.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ReorderingCredentialStore.h"
#include "support/SettingSpy.h"

#include <QCoreApplication>
#include <QFile>
#include <functional>
#include <gtest/gtest.h>

namespace {

// A complete file with every setting away from its default.
const char* const kFile =
    R"({"autoVerifyDownloads":false,"contextLengthCap":8192,"defaultModelID":"mlx-community\/Qwen3-4B-4bit",)"
    R"("defaultParams":{"seed":3,"temperature":0.2,"topP":0.9},"defaultSystemPrompt":"Be brief.","gpuCacheLimitMB":-5,)"
    R"("hfToken":"","keepModelLoaded":false,"menuBarExtraEnabled":false})";

// Held store calls resume through queued signals: turn the event loop until `done` holds.
template <typename F> bool runUntil(F done) {
    for (int i = 0; i < 100 && !done(); ++i)
        QCoreApplication::processEvents();
    return done();
}

class AppSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { AppFolderFiles::reset(); }

    static QString path() { return AppFolderFiles::path(QStringLiteral("settings.json")); }
    static void writeFile(const QByteArray& bytes) {
        AppFolderFiles::write(QStringLiteral("settings.json"), bytes);
    }
    static QByteArray readFile() { return AppFolderFiles::read(QStringLiteral("settings.json")); }

    static void expectDefaults(const AppSettings& s) {
        EXPECT_EQ(s.defaultModelID(), std::nullopt);
        EXPECT_TRUE(s.keepModelLoaded());
        EXPECT_EQ(s.hfToken(), QString());
        EXPECT_TRUE(s.autoVerifyDownloads());
        EXPECT_EQ(s.defaultParams(), GenerationParams());
        EXPECT_EQ(s.gpuCacheLimitMB(), 0);
        EXPECT_EQ(s.contextLengthCap(), 0);
        EXPECT_EQ(s.defaultSystemPrompt(), QString());
        EXPECT_TRUE(s.menuBarExtraEnabled());
    }

    std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
};

TEST_F(AppSettingsTest, FirstStartHasTheDefaultsAndWritesNothing) {
    AppSettings settings(store);
    expectDefaults(settings);
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_TRUE(store->writes.isEmpty());
}

TEST_F(AppSettingsTest, ReadsEverySettingOfAValidFile) {
    writeFile(kFile);
    AppSettings s(store);
    EXPECT_EQ(s.defaultModelID(), QStringLiteral("mlx-community/Qwen3-4B-4bit"));
    EXPECT_FALSE(s.keepModelLoaded());
    EXPECT_FALSE(s.autoVerifyDownloads());
    GenerationParams params;
    params.temperature = 0.2f;
    params.topP = 0.9f;
    params.seed = 3;
    EXPECT_EQ(s.defaultParams(), params);
    EXPECT_EQ(s.gpuCacheLimitMB(), -5);
    EXPECT_EQ(s.contextLengthCap(), 8192);
    EXPECT_EQ(s.defaultSystemPrompt(), QStringLiteral("Be brief."));
    EXPECT_FALSE(s.menuBarExtraEnabled());
    EXPECT_EQ(readFile(), kFile); // reading writes nothing
}

TEST_F(AppSettingsTest, OneBadKeyGivesAllNineDefaultsAndLeavesTheFile) {
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {R"("contextLengthCap":8192,)", ""},
        {R"("contextLengthCap":8192)", R"("contextLengthCap":8192.5)"},
        {R"("hfToken":"",)", ""},
        {R"("hfToken":"")", R"("hfToken":null)"},
        {R"("keepModelLoaded":false)", R"("keepModelLoaded":"false")"},
        {R"("menuBarExtraEnabled":false)", R"("menuBarExtraEnabled":0)"},
        {R"(,"topP":0.9)", ""},
        {R"("seed":3)", R"("seed":-3)"},
        {R"("defaultSystemPrompt":"Be brief.")", R"("defaultSystemPrompt":null)"},
        {R"("defaultModelID":"mlx-community\/Qwen3-4B-4bit")", R"("defaultModelID":7)"},
        {R"("gpuCacheLimitMB":-5)", R"("gpuCacheLimitMB":"-5")"},
    };
    for (const Case& c : cases) {
        QByteArray text(kFile);
        ASSERT_TRUE(text.contains(c.from)) << c.from;
        text.replace(c.from, c.to);
        writeFile(text);
        AppSettings s(store);
        expectDefaults(s);
        EXPECT_EQ(readFile(), text);
    }
    for (const QByteArray& text :
         {QByteArray(), QByteArray(kFile).left(40), QByteArray("[]"), QByteArray("null")}) {
        writeFile(text);
        AppSettings s(store);
        expectDefaults(s);
        EXPECT_EQ(readFile(), text);
    }
}

TEST_F(AppSettingsTest, AFalledBackFileIsReplacedWholeAtTheNextChange) {
    writeFile(QByteArray(kFile).replace(R"("contextLengthCap":8192,)", ""));
    AppSettings s(store);
    s.gpuCacheLimitMB.setValue(512);
    EXPECT_EQ(
        readFile(),
        R"({"autoVerifyDownloads":true,"contextLengthCap":0,"defaultParams":{"temperature":0.7,"topP":0.95},)"
        R"("defaultSystemPrompt":"","gpuCacheLimitMB":512,"hfToken":"","keepModelLoaded":true,)"
        R"("menuBarExtraEnabled":true})");
}

TEST_F(AppSettingsTest, MissingOrNullDefaultModelStaysOutOfTheFile) {
    const QByteArray without =
        QByteArray(kFile).replace(R"("defaultModelID":"mlx-community\/Qwen3-4B-4bit",)", "");
    for (const QByteArray& text :
         {without, QByteArray(kFile).replace(R"("mlx-community\/Qwen3-4B-4bit")", "null")}) {
        writeFile(text);
        AppSettings s(store);
        EXPECT_EQ(s.defaultModelID(), std::nullopt);
        EXPECT_EQ(s.contextLengthCap(), 8192);
        s.keepModelLoaded.setValue(false);
        EXPECT_EQ(readFile(), without);
    }
}

TEST_F(AppSettingsTest, UnknownKeysAreReadPastAndDroppedAtTheNextWrite) {
    writeFile(QByteArray(kFile).replace(R"("hfToken":"",)", R"("hfToken":"","theme":{"dark":true},)"));
    AppSettings s(store);
    EXPECT_EQ(s.contextLengthCap(), 8192);
    s.contextLengthCap.setValue(8192);
    EXPECT_EQ(readFile(), kFile);
}

TEST_F(AppSettingsTest, EveryAssignmentWritesButOnlyAChangeNotifies) {
    AppSettings s(store);
    SettingSpy spy(s.keepModelLoaded);
    s.keepModelLoaded.setValue(true);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(readFile().contains(R"("keepModelLoaded":true)"));

    QByteArray seenInSlot;
    s.keepModelLoaded.onChange(&s, [&] { seenInSlot = readFile(); });
    s.keepModelLoaded.setValue(false);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(seenInSlot.contains(R"("keepModelLoaded":false)")); // written before the notice
}

TEST_F(AppSettingsTest, EqualValuesByTheirTypesEqualitySendNoNotice) {
    AppSettings s(store);
    SettingSpy params(s.defaultParams);
    SettingSpy prompt(s.defaultSystemPrompt);
    SettingSpy model(s.defaultModelID);

    GenerationParams zero;
    zero.temperature = 0.0f;
    s.defaultParams.setValue(zero);
    QFile::remove(path());
    GenerationParams negativeZero = zero;
    negativeZero.temperature = -0.0f;
    s.defaultParams.setValue(negativeZero);
    EXPECT_TRUE(QFile::exists(path()));
    EXPECT_EQ(params.count(), 1);

    s.defaultSystemPrompt.setValue(QString::fromUtf8("Caf\xC3\xA9"));
    s.defaultSystemPrompt.setValue(QString::fromUtf8("Cafe\xCC\x81"));
    EXPECT_EQ(prompt.count(), 1);

    s.defaultModelID.setValue(QString());
    s.defaultModelID.setValue(std::nullopt);
    s.defaultModelID.setValue(std::nullopt);
    EXPECT_EQ(model.count(), 2); // empty text and absent differ
}

TEST_F(AppSettingsTest, EachChangeIsNoticedForItsOwnSettingOnly) {
    AppSettings s(store);
    struct Case {
        const SettingEntry* setting;
        std::function<void()> change;
    };
    GenerationParams params;
    params.maxTokens = 10;
    const Case cases[] = {
        {&s.defaultModelID,
         [&] {
             s.defaultModelID.setValue(QStringLiteral("a/b"));
         }},
        {&s.keepModelLoaded,
         [&] {
             s.keepModelLoaded.setValue(false);
         }},
        {&s.hfToken,
         [&] {
             s.hfToken.setValue(QStringLiteral("hf_1"));
         }},
        {&s.autoVerifyDownloads,
         [&] {
             s.autoVerifyDownloads.setValue(false);
         }},
        {&s.defaultParams,
         [&] {
             s.defaultParams.setValue(params);
         }},
        {&s.gpuCacheLimitMB,
         [&] {
             s.gpuCacheLimitMB.setValue(1);
         }},
        {&s.contextLengthCap,
         [&] {
             s.contextLengthCap.setValue(-1);
         }},
        {&s.defaultSystemPrompt,
         [&] {
             s.defaultSystemPrompt.setValue(QStringLiteral("x"));
         }},
        {&s.menuBarExtraEnabled,
         [&] {
             s.menuBarExtraEnabled.setValue(false);
         }},
    };
    QList<const SettingEntry*> notices;
    QObject::connect(&s, &SettingsDocument::changed, [&](const SettingEntry* e) { notices << e; });
    for (const Case& c : cases) {
        notices.clear();
        c.change();
        EXPECT_EQ(notices, QList<const SettingEntry*>{c.setting}) << c.setting->key();
    }
    EXPECT_EQ(readFile(),
              R"({"autoVerifyDownloads":false,"contextLengthCap":-1,"defaultModelID":"a\/b",)"
              R"("defaultParams":{"maxTokens":10,"temperature":0.7,"topP":0.95},"defaultSystemPrompt":"x",)"
              R"("gpuCacheLimitMB":1,"hfToken":"","keepModelLoaded":false,"menuBarExtraEnabled":false})");
}

TEST_F(AppSettingsTest, TheTokenGoesToTheStoreAndNeverToTheFile) {
    AppSettings s(store);
    s.hfToken.setValue(QStringLiteral("hf_secret"));
    EXPECT_EQ(store->item, QStringLiteral("hf_secret"));
    EXPECT_FALSE(readFile().contains("hf_secret"));
    EXPECT_TRUE(readFile().contains(R"("hfToken":"")"));

    SettingSpy spy(s.hfToken);
    s.hfToken.setValue(QStringLiteral("hf_secret")); // equal: stored again, no notice
    EXPECT_EQ(store->writes, (QStringList{QStringLiteral("hf_secret"), QStringLiteral("hf_secret")}));
    EXPECT_EQ(spy.count(), 0);

    s.hfToken.setValue(QString());
    EXPECT_EQ(store->item, std::nullopt);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(readFile().contains(R"("hfToken":"")"));
}

TEST_F(AppSettingsTest, TypingATokenStoresTheLastValueWhateverOrderTheStoreFinishesIn) {
    auto reordering = std::make_shared<ReorderingCredentialStore>();
    AppSettings s(reordering);
    for (const QString& typed : {QStringLiteral("h"), QStringLiteral("hf"), QStringLiteral("hf_x")})
        s.hfToken.setValue(typed);
    EXPECT_EQ(s.hfToken(), QStringLiteral("hf_x")) << "held for the run at once";
    reordering->finishAllNewestFirst();
    EXPECT_EQ(reordering->item, QStringLiteral("hf_x"));
    EXPECT_EQ(reordering->mostAtOnce, 1u);
    EXPECT_FALSE(readFile().contains("hf_"));
}

TEST_F(AppSettingsTest, TheTokenIsReadFromTheStore) {
    store->item = QStringLiteral("hf_kept");
    writeFile(kFile);
    AppSettings s(store);
    EXPECT_EQ(s.hfToken(), QStringLiteral("hf_kept"));
    EXPECT_EQ(readFile(), kFile);

    auto failing = std::make_shared<InMemoryCredentialStore>();
    failing->item = QStringLiteral("hf_kept");
    failing->failReads = true;
    AppSettings unreadable(failing);
    EXPECT_EQ(unreadable.hfToken(), QString());
}

TEST_F(AppSettingsTest, ATokenReadLateArrivesWithANoticeUnlessOneWasSetMeanwhile) {
    store->item = QStringLiteral("hf_late");
    store->holdAnswers = true;
    AppSettings s(store);
    SettingSpy spy(s.hfToken);
    EXPECT_EQ(s.hfToken(), QString());
    store->release();
    EXPECT_TRUE(runUntil([&] { return s.hfToken() == QStringLiteral("hf_late"); }));
    EXPECT_EQ(spy.count(), 1);

    AppSettings other(store);
    other.hfToken.setValue(QStringLiteral("hf_typed"));
    store->release();
    EXPECT_TRUE(runUntil([&] { return store->item == QStringLiteral("hf_typed"); }));
    EXPECT_EQ(other.hfToken(), QStringLiteral("hf_typed"));
}

TEST_F(AppSettingsTest, ATokenLeftInAnOlderFileMovesIntoTheStore) {
    const QByteArray old = QByteArray(kFile).replace(R"("hfToken":"")", R"("hfToken":"hf_old")");
    writeFile(old);
    store->holdAnswers = true;
    AppSettings s(store);
    EXPECT_EQ(s.hfToken(), QStringLiteral("hf_old"));
    EXPECT_EQ(readFile(), old); // not before the store has it
    store->release();
    EXPECT_TRUE(runUntil([&] { return readFile() == kFile; }));
    EXPECT_EQ(store->item, QStringLiteral("hf_old"));
    EXPECT_EQ(store->reads, 0);
    EXPECT_EQ(readFile(), kFile);
}

TEST_F(AppSettingsTest, AFailedMoveLeavesTheTokenInTheFileForTheNextStart) {
    const QByteArray old = QByteArray(kFile).replace(R"("hfToken":"")", R"("hfToken":"hf_old")");
    writeFile(old);
    store->failWrites = true;
    {
        AppSettings s(store);
        EXPECT_EQ(s.hfToken(), QStringLiteral("hf_old")); // held for this run
        EXPECT_EQ(readFile(), old);
    }
    store->failWrites = false;
    AppSettings again(store);
    EXPECT_EQ(store->item, QStringLiteral("hf_old"));
    EXPECT_EQ(readFile(), kFile);
}

} // namespace
