/*
 * Runs conversation export and import against a real AppModel and real files, then checks three
 * results: the sentence returned, the order of the list in memory, and the files on disk. The
 * fixture gives a test an empty application folder and a separate temporary folder for archives.
 * start() builds the model and must come before hold(), which replaces the model's list and its
 * files together so that the two agree when an import begins. Imports then go through runTask,
 * except where two have to be outstanding at once.
 */
#include "Services/AppDirectory.h"
#include "Services/ConversationArchive.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ArchiveTransfer.h"
#include "ViewModels/ChatController.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <limits>
#include <orvik/scripted_model.h>
#include <sys/stat.h>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

// February 2025 in UTC, so the day alone decides the sort order in these tests and the machine's
// time zone cannot shift it.
QDateTime at(int day, int hour) {
    return QDateTime(QDate(2025, 2, day), QTime(hour, 0), QTimeZone::utc());
}

// Ids are random, so two calls with the same title give two different conversations. To stand for
// the same conversation in both archive and list, a test must reuse one value.
Conversation conversation(const QString& title, const QDateTime& updatedAt) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = title;
    c.createdAt = at(1, 8);
    c.updatedAt = updatedAt;
    Message m;
    m.id = QUuid::createUuid();
    m.content = title + QStringLiteral(" question");
    m.date = updatedAt;
    c.messages = {m};
    return c;
}

QStringList titles(const QList<Conversation>& list) {
    QStringList out;
    for (const Conversation& c : list)
        out << c.title;
    return out;
}

class ArchiveTransferTest : public ::testing::Test {
protected:
    // Clearing here as well as in TearDown covers files left behind by a run that ended before its
    // teardown.
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
        outside = folder.path();
    }
    void TearDown() override {
        // Gates belong to the scripted engine and not to the fixture, so they are put back for the
        // next test. The model is then destroyed before its folder is removed, so it is no longer
        // there to write into it.
        orvik::scripted::closeAllGates();
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    // May be called again after app.reset() to stand for a restart or another installation. The
    // loopback address keeps the hub client off the network.
    void start() {
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::milliseconds(10);
        app = std::make_unique<AppModel>(env);
    }

    // The application's list replaced by `conversations`, each with its file.
    void hold(QList<Conversation> conversations) {
        // Deletes files only for conversations the model currently lists. hold({}) therefore
        // clears whatever the model started with.
        for (const Conversation& c : app->conversations())
            PersistenceService::deleteConversation(c.id);
        for (const Conversation& c : conversations)
            PersistenceService::save(c);
        // Sorting here lets callers pass conversations in any order.
        ConversationArchive::sortNewestFirst(conversations);
        app->setConversations(conversations);
    }

    // A failed write marks the test as failed but still returns the path, because ASSERT macros
    // cannot be used in a function that returns a value.
    QString archiveFile(const QString& name, const QList<Conversation>& conversations) const {
        const QString path = outside + u'/' + name;
        EXPECT_TRUE(ConversationArchive::write(path, conversations));
        return path;
    }

    // Waits for the import to finish. An empty optional means there is no sentence to show, which
    // is different from a sentence reporting zero imports.
    std::optional<QString> importFile(const QString& path) {
        return runTask(ArchiveTransfer::importConversations(app.get(), path));
    }

    // Sorted by name, so expected lists must be sorted before comparing. Directories are left out,
    // which the blocked-file test relies on.
    static QStringList conversationFiles() {
        return QDir(AppDirectory::path() + QStringLiteral("/Conversations"))
            .entryList(QDir::Files, QDir::Name);
    }

    QTemporaryDir folder; // outside the application folder, as a user's file would be
    QString outside;
    std::unique_ptr<AppModel> app;
};

} // namespace

TEST_F(ArchiveTransferTest, AnExportImportedElsewhereAddsEveryConversationWithItsFile) {
    start();
    Conversation big = conversation(QStringLiteral("seeded"), at(3, 9));
    // 18446744073709551615 needs all 64 bits. A double holds 53, so a seed passed through one
    // would come back changed.
    big.params.seed = std::numeric_limits<quint64>::max();
    hold({big, conversation(QStringLiteral("older"), at(2, 9)),
          conversation(QStringLiteral("newest"), at(5, 9))});
    // Copied now because the model holding these is destroyed before the comparison.
    const QList<Conversation> exported = app->conversations();
    const QString path = outside + QStringLiteral("/all.json");
    ASSERT_TRUE(runTask(ArchiveTransfer::exportAll(app.get(), path)));

    // Another installation, holding one conversation of its own.
    app.reset();
    QDir(AppDirectory::path()).removeRecursively();
    start();
    // 4 February falls between "newest" (5) and "seeded" (3), so the imported conversations must
    // be merged around it and not just appended or prepended.
    const Conversation own = conversation(QStringLiteral("own"), at(4, 9));
    hold({own});
    const std::optional<Conversation> selectedBefore = app->selectedConversation();
    // Created after hold(), so replacing the list there is not counted. Three added conversations
    // must then cause one reset, not three.
    QSignalSpy reset(app.get(), &AppModel::conversationsReset);

    EXPECT_EQ(importFile(path), QStringLiteral("Imported 3 conversations."));
    EXPECT_EQ(titles(app->conversations()), (QStringList{"newest", "own", "seeded", "older"}));
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(app->selectedConversation(), selectedBefore) << "the selection is not changed";
    for (const Conversation& c : exported) {
        EXPECT_EQ(app->conversation(c.id), c);
        EXPECT_TRUE(conversationFiles().contains(PersistenceService::conversationFileName(c.id)));
    }
    EXPECT_EQ(app->conversation(big.id)->params.seed, std::numeric_limits<quint64>::max());
    // What a restart reads is what the import added.
    EXPECT_EQ(PersistenceService::loadConversations(), app->conversations());

    // Importing it again adds nothing and leaves the list sorted.
    EXPECT_EQ(importFile(path), QStringLiteral("Imported 0 conversations."));
    EXPECT_EQ(app->conversations().size(), 4);
    EXPECT_EQ(reset.count(), 1);
}

TEST_F(ArchiveTransferTest, ReimportingAFreshExportAddsNothingButSortsTheList) {
    start();
    hold({conversation(QStringLiteral("a"), at(2, 9)), conversation(QStringLiteral("b"), at(6, 9))});
    // A conversation touched in place is not moved up until something sorts the list.
    ASSERT_TRUE(app->modify(
        app->conversations().last().id, [](Conversation&) {}, true));
    ASSERT_EQ(titles(app->conversations()), (QStringList{"b", "a"}));
    const QString path = outside + QStringLiteral("/again.json");
    ASSERT_TRUE(runTask(ArchiveTransfer::exportAll(app.get(), path)));
    // Nothing is added, yet the list is still sorted: "a" was touched just now, which is later
    // than the 6 February of "b", so it moves to the front.
    EXPECT_EQ(importFile(path), QStringLiteral("Imported 0 conversations."));
    EXPECT_EQ(titles(app->conversations()), (QStringList{"a", "b"}));
}

TEST_F(ArchiveTransferTest, IdsCompareAsValuesAndFilesAreNamedByTheParsedId) {
    start();
    const Conversation held = conversation(QStringLiteral("held"), at(3, 9));
    hold({held});
    const Conversation fresh = conversation(QStringLiteral("fresh"), at(4, 9));
    // The ids are changed in the encoded bytes because a QUuid is a plain value and keeps no
    // letter case. If ids were compared as text, "held" would look new and the count would be 2.
    QByteArray bytes = ConversationArchive::encode({held, fresh}).value();
    // Lower-case ids, the way another writer might spell them.
    for (const QUuid& id : {held.id, fresh.id})
        bytes.replace(id.toString(QUuid::WithoutBraces).toUpper().toLatin1(),
                      id.toString(QUuid::WithoutBraces).toLower().toLatin1());
    const QString path = outside + QStringLiteral("/lower.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();

    EXPECT_EQ(importFile(path), QStringLiteral("Imported 1 conversation."));
    EXPECT_EQ(titles(app->conversations()), (QStringList{"fresh", "held"}));
    // Two names, not three: the lower-case spelling of the held id must not produce a second file.
    QStringList expected{PersistenceService::conversationFileName(held.id),
                         PersistenceService::conversationFileName(fresh.id)};
    expected.sort();
    EXPECT_EQ(conversationFiles(), expected);
    // Upper-casing the whole name and restoring the extension gives the same name only if the id
    // part was upper-case already: "ab1.json" would become "AB1.json" and fail.
    for (const QString& name : conversationFiles())
        EXPECT_EQ(name, name.toUpper().replace(QStringLiteral(".JSON"), QStringLiteral(".json")));
}

TEST_F(ArchiveTransferTest, ANonArchiveIsReportedAndAnUnreadableFileIsNot) {
    start();
    hold({conversation(QStringLiteral("mine"), at(3, 9))});
    const QList<Conversation> before = app->conversations();
    const QStringList filesBefore = conversationFiles();

    const QString broken = outside + QStringLiteral("/broken.json");
    QByteArray bytes = ConversationArchive::encode({conversation(QStringLiteral("x"), at(4, 9))}).value();
    // Both spacings are replaced so the test does not depend on how the encoder lays out its JSON.
    // The result is still valid JSON, but with a role the import does not accept.
    bytes.replace("\"role\" : \"user\"", "\"role\" : \"tool\"")
        .replace("\"role\": \"user\"", "\"role\": \"tool\"");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    EXPECT_EQ(importFile(broken), QStringLiteral("Could not read that file as Orvik Local conversations."));

    const QString fifo = outside + QStringLiteral("/pipe.json");
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    // The import has to give up on it without waiting.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(importFile(fifo), std::nullopt);
    EXPECT_EQ(importFile(outside + QStringLiteral("/missing.json")), std::nullopt);

    EXPECT_EQ(app->conversations(), before);
    EXPECT_EQ(conversationFiles(), filesBefore);
}

// A file that cannot be written stops the import there: the conversations before it are added
// with their files, the sentence says the others were not saved, and a restart reads the same.
TEST_F(ArchiveTransferTest, AFileThatCannotBeWrittenStopsTheImportWithEveryEarlierOneSaved) {
    start();
    hold({});
    // The dates are deliberately out of order (2, 6, 4, 5). An import working newest first would
    // reach "after" before "blocked" and save it, so the expected pair shows that archive order is
    // followed.
    const QList<Conversation> archived{
        conversation(QStringLiteral("first"), at(2, 9)), conversation(QStringLiteral("second"), at(6, 9)),
        conversation(QStringLiteral("blocked"), at(4, 9)), conversation(QStringLiteral("after"), at(5, 9))};
    const QString path = archiveFile(QStringLiteral("blocked.json"), archived);
    const QString folder = AppDirectory::path() + QStringLiteral("/Conversations/");
    // A directory with the conversation's file name makes that one save fail. Unlike removed
    // permissions, it also works when the tests run as root.
    ASSERT_TRUE(QDir().mkpath(folder + PersistenceService::conversationFileName(archived[2].id)));

    EXPECT_EQ(importFile(path), QStringLiteral("Imported 2 conversations. The others could not be saved."));
    EXPECT_EQ(titles(app->conversations()), (QStringList{"second", "first"}));
    QStringList expected{PersistenceService::conversationFileName(archived[0].id),
                         PersistenceService::conversationFileName(archived[1].id)};
    expected.sort();
    EXPECT_EQ(conversationFiles(), expected) << "nothing after the failure, no copy left";
    EXPECT_EQ(PersistenceService::loadConversations(), app->conversations());
}

TEST_F(ArchiveTransferTest, ImportsApplyOneAfterAnotherInTheOrderAsked) {
    start();
    hold({});
    const Conversation shared = conversation(QStringLiteral("shared"), at(3, 9));
    const QString first = archiveFile(QStringLiteral("first.json"), {shared});
    const QString second = archiveFile(QStringLiteral("second.json"),
                                       {shared, conversation(QStringLiteral("only second"), at(4, 9))});

    std::optional<QString> firstMessage, secondMessage;
    int finished = 0;
    // A QPointer becomes null if the model is destroyed, so the detached tasks do not hold a
    // dangling pointer.
    QPointer<AppModel> target(app.get());
    spawnDetached(app.get(), [&, target, first]() -> QCoro::Task<> {
        firstMessage = co_await ArchiveTransfer::importConversations(target, first);
        ++finished;
    });
    // Started without waiting for the first. If this one were applied first, the sentences would
    // report 2 and then 0; if both checked the list before either added to it, "shared" would be
    // counted twice.
    spawnDetached(app.get(), [&, target, second]() -> QCoro::Task<> {
        secondMessage = co_await ArchiveTransfer::importConversations(target, second);
        ++finished;
    });
    ASSERT_TRUE(spinUntil([&] { return finished == 2; }));
    EXPECT_EQ(firstMessage, QStringLiteral("Imported 1 conversation."));
    EXPECT_EQ(secondMessage, QStringLiteral("Imported 1 conversation."))
        << "the shared one was there already";
    EXPECT_EQ(titles(app->conversations()), (QStringList{"only second", "shared"}));
}

TEST_F(ArchiveTransferTest, AnImportWhileAReplyStreamsKeepsTheReply) {
    const QString repo = QStringLiteral("owner/scripted");
    // The scripted reply sends "Part", stops until the gate "rest" opens, then sends " two". This
    // holds the stream half finished for as long as the test needs.
    TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), repo,
                                         R"({"turns": [{"steps": [{"chunk": "Part"}, {"wait": "rest"},
                                             {"chunk": " two"}]}]})");
    start();
    runTask(app->loadModel(repo));
    ASSERT_TRUE(app->engineState().isReady());
    Conversation talking = app->newConversation();
    ASSERT_TRUE(app->modify(
        talking.id, [](Conversation& c) { c.title = QStringLiteral("Notes"); }, false));
    // Read again because modify() changed the model's conversation, not this local copy, and the
    // archive should carry the new title.
    talking = *app->conversation(talking.id);

    // The archive holds an older copy of the conversation that is streaming, and newer ones.
    const QString path = archiveFile(
        QStringLiteral("during.json"),
        {talking, conversation(QStringLiteral("imported"), QDateTime::currentDateTimeUtc().addDays(1))});

    app->chat()->send(QStringLiteral("Go"), talking);
    // Seeing "Part" proves the reply has started and is waiting at the gate when the import runs.
    ASSERT_TRUE(spinUntil([&] { return app->chat()->streamingText() == QStringLiteral("Part"); }));
    EXPECT_EQ(importFile(path), QStringLiteral("Imported 1 conversation."));
    // The streaming conversation is no longer first, so the rest of its reply must reach it by id
    // and not by its old position.
    EXPECT_EQ(app->conversations().first().title, QStringLiteral("imported"));
    EXPECT_TRUE(app->chat()->isGenerating());

    orvik::scripted::openGate("rest");
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    const Conversation after = *app->conversation(talking.id);
    ASSERT_EQ(after.messages.size(), 2);
    EXPECT_EQ(after.messages[0].content, QStringLiteral("Go"));
    EXPECT_EQ(after.messages[1].content, QStringLiteral("Part two"));
    bool foundOnDisk = false;
    for (const Conversation& c : PersistenceService::loadConversations())
        if (c.id == talking.id) {
            foundOnDisk = true;
            EXPECT_EQ(c.readMessages().value().size(), 2) << "the stale copy never overwrote the file";
        }
    // Without this check the loop above would pass even if the conversation had no file at all.
    EXPECT_TRUE(foundOnDisk);
}
