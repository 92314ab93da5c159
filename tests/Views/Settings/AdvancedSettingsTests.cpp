/*
 * Exercises export, import and the reveal button of the advanced settings tab with real archive
 * files. File choosers are replaced by callbacks that return a path, where an empty path stands
 * for a cancelled dialog, and the finished signals tell a test when to look at the result.
 * Archives are written to a temporary folder apart from the app's own folder, which is cleared
 * around each test. One test imports while a scripted reply is held at a gate, to check that the
 * running conversation is left alone.
 */
#include "Hub/ModelStore.h"
#include "Services/ConversationArchive.h"
#include "Services/PersistenceService.h"
#include "ViewModels/ChatController.h"
#include "Views/Settings/AdvancedSettings.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/StyledButton.h"
#include "Views/ViewsFixture.h"
#include "support/AsyncTestSupport.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

namespace {

class AdvancedSettingsTest : public ::testing::Test {
protected:
    // Only clears the folder. The app stays null until a test calls start().
    void SetUp() override { QDir(AppDirectory::path()).removeRecursively(); }
    void TearDown() override {
        orvik::scripted::closeAllGates();
        // Destroyed before its folder is removed, so the app is not left running on deleted files.
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    void start() { app = ViewsFixture::makeApp(); }

    // Presses Import with `path` as the user's choice and waits for the import to end.
    void importThroughTheTab(AdvancedSettings& tab, const QString& path) {
        tab.setOpenLocation([path] { return path; });
        // Connected before the click, so that an import that ends quickly is still counted.
        QSignalSpy done(&tab, &AdvancedSettings::importFinished);
        ViewTestKit::click(tab.importButton());
        // A cancelled choice is not waited for. A file that is missing or unreadable still ends in
        // importFinished. The ASSERT leaves only this helper, not the test that called it.
        if (!path.isEmpty()) {
            ASSERT_TRUE(ViewTestKit::waitFor([&] { return done.size() == 1; }));
        }
    }
    QString archive(const QString& name, const QList<Conversation>& conversations) const {
        const QString path = outside.filePath(name);
        EXPECT_TRUE(ConversationArchive::write(path, conversations));
        return path;
    }
    // Writes raw bytes, for files that ConversationArchive would not produce. The QFile closes on
    // return, so the content is on disk before the path is used.
    QString file(const QString& name, const QByteArray& bytes) const {
        const QString path = outside.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // Removes itself with the fixture.
    QTemporaryDir outside;
    std::unique_ptr<AppModel> app;
};

Conversation dated(const QString& title, int daysAgo) {
    // The archive keeps whole seconds.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A negative daysAgo gives a date in the future: -1 is this time tomorrow. The qint64 keeps
    // the product from overflowing int, which would happen past 24855 days.
    return ViewsFixture::conversation(
        title, QDateTime::fromSecsSinceEpoch(now - qint64(daysAgo) * 86400, QTimeZone::utc()), false,
        {QStringLiteral("Hello")});
}

} // namespace

TEST_F(AdvancedSettingsTest, TheImportSentenceShowsAndStaysUntilTheNextReadableImport) {
    start();
    AdvancedSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    EXPECT_FALSE(tab.messageLabel()->isVisible());
    EXPECT_EQ(tab.exportButton()->text(), QStringLiteral("Export all\u2026"));
    EXPECT_EQ(tab.importButton()->text(), QStringLiteral("Import\u2026"));

    // Counts are compared with this start value, so the test does not depend on what makeApp()
    // puts in the list.
    const qsizetype before = app->conversations().size();
    importThroughTheTab(tab, archive(QStringLiteral("one.json"), {dated(QStringLiteral("Trip"), 1)}));
    EXPECT_EQ(tab.messageLabel()->text(), QStringLiteral("Imported 1 conversation."));
    EXPECT_TRUE(tab.messageLabel()->isVisible());
    EXPECT_EQ(app->conversations().size(), before + 1);

    // Cancelled, or a file that cannot be read at all: the sentence stays.
    importThroughTheTab(tab, QString());
    importThroughTheTab(tab, outside.filePath(QStringLiteral("missing.json")));
    EXPECT_EQ(tab.messageLabel()->text(), QStringLiteral("Imported 1 conversation."));

    // Valid JSON, but a single object and not an archive. The file can be read, so this time the
    // sentence is replaced, and no conversation is added.
    importThroughTheTab(tab, file(QStringLiteral("object.json"), R"({"id": "x"})"));
    EXPECT_EQ(tab.messageLabel()->text(),
              QStringLiteral("Could not read that file as Orvik Local conversations."));
    EXPECT_EQ(app->conversations().size(), before + 1);
}

TEST_F(AdvancedSettingsTest, ExportWritesEveryConversationToTheChosenFile) {
    start();
    // Replaces the whole list, so that exactly these two are expected in the exported file.
    app->setConversations({dated(QStringLiteral("Newer"), 1), dated(QStringLiteral("Older"), 3)});
    AdvancedSettings tab(app.get());
    QStringList revealed;
    tab.setRevealer([&](const QString& path) { revealed << path; });
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));

    ViewTestKit::click(tab.revealButton());
    EXPECT_EQ(revealed, QStringList{PersistenceService::appSupportDirectory()});

    int asked = 0;
    tab.setSaveLocation([&] {
        // Counting the calls shows that the button did ask for a place, so the missing signal
        // comes from the cancel and not from a dead button.
        ++asked;
        return QString();
    });
    QSignalSpy exported(&tab, &AdvancedSettings::exportFinished);
    ViewTestKit::click(tab.exportButton());
    EXPECT_EQ(asked, 1);
    // Gives a queued signal the chance to arrive before its absence is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(exported.size(), 0) << "a cancelled export does nothing";

    const QString path = outside.filePath(QStringLiteral("all.json"));
    tab.setSaveLocation([&] { return path; });
    ViewTestKit::click(tab.exportButton());
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return exported.size() == 1; }));
    // The signal's first argument reports success.
    EXPECT_TRUE(exported.first().first().toBool());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Reading the file back through the archive's own decoder checks the content without fixing
    // the file's layout. The result is empty when decoding fails, hence the ASSERT before it is
    // used.
    const std::optional<QList<Conversation>> back = ConversationArchive::decode(f.readAll());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2);
    EXPECT_EQ(back->at(0).title, QStringLiteral("Newer"));
    EXPECT_FALSE(tab.messageLabel()->isVisible()) << "the export shows nothing";
}

TEST_F(AdvancedSettingsTest, AnImportWhileAReplyStreamsKeepsTheReply) {
    const QString repo = QStringLiteral("owner/scripted");
    start();
    // The reply sends "Part" and then waits at the gate "rest", which leaves it unfinished for as
    // long as the import takes.
    TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), repo,
                                         R"({"turns": [{"steps": [{"chunk": "Part"}, {"wait": "rest"},
                                             {"chunk": " two"}]}]})");
    // The model folder was added after the app started, so the store has to look again before the
    // model can be loaded.
    app->store()->rescan();
    TestSupport::runTask(app->loadModel(repo));
    ASSERT_TRUE(app->engineState().isReady());
    // Taken before the new conversation exists. The final count of before + 2 is that conversation
    // plus the imported one.
    const qsizetype before = app->conversations().size();
    const Conversation talking = app->newConversation();
    // The archive also holds the running conversation under the same id, as it was before any
    // message. Had the import taken that copy, the question and the reply would be lost.
    const QString path =
        archive(QStringLiteral("during.json"), {talking, dated(QStringLiteral("Imported"), -1)});

    AdvancedSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    app->chat()->send(QStringLiteral("Go"), talking);
    // Waits until the first piece is in, so that the import really falls in the middle of the
    // reply.
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return app->chat()->streamingText() == QStringLiteral("Part"); }));
    importThroughTheTab(tab, path);
    // Two conversations were in the file but one is reported, because the id already present is
    // not imported again.
    EXPECT_EQ(tab.messageLabel()->text(), QStringLiteral("Imported 1 conversation."));
    EXPECT_TRUE(app->chat()->isGenerating());

    orvik::scripted::openGate("rest");
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return !app->chat()->isGenerating(); }));
    const Conversation after = *app->conversation(talking.id);
    // The question and one reply; the pieces from before and after the import are joined in the
    // same message.
    ASSERT_EQ(after.messages.size(), 2);
    EXPECT_EQ(after.messages[1].content, QStringLiteral("Part two"));
    EXPECT_EQ(app->conversations().size(), before + 2);
}
