#include "Services/AppDirectory.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeRepo.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <orvik/memory.h>
#include <orvik/model_fixtures.h>
#include <orvik/scripted_model.h>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

class AppModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik::scripted::closeAllGates();
        QDir(AppDirectory::path()).removeRecursively();
    }

    // An installed scripted model under Models/<repoID>.
    static void install(const QString& repoID, const std::string& script = "{}") {
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), repoID,
                                             script);
    }

    static void writeSettings(const QString& defaultModelID, qint64 cacheMB = 0) {
        QFile f(AppDirectory::path() + QStringLiteral("/settings.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral(
                    R"({"autoVerifyDownloads":true,"contextLengthCap":0,"defaultModelID":"%1",)"
                    R"("defaultParams":{"temperature":0.7,"topP":0.95},"defaultSystemPrompt":"Be brief.",)"
                    R"("gpuCacheLimitMB":%2,"hfToken":"","keepModelLoaded":true,"menuBarExtraEnabled":true})")
                    .arg(defaultModelID)
                    .arg(cacheMB)
                    .toUtf8());
    }

    std::unique_ptr<AppModel> makeApp(bool inBackground = false) {
        AppModel::Environment env;
        env.readConversationsInBackground = inBackground;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::milliseconds(10);
        env.clock = clock;
        return std::make_unique<AppModel>(env);
    }

    // The apps' dates; it moves only when a test advances it.
    std::shared_ptr<TestSupport::FakeClock> clock = std::make_shared<TestSupport::FakeClock>();
};

Conversation dated(const QString& title, const QDateTime& updatedAt, bool pinned = false) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = title;
    c.pinned = pinned;
    c.createdAt = c.updatedAt = updatedAt;
    return c;
}

QStringList titles(const AppModel& app, const QList<AppModel::SidebarGroup>& groups) {
    QStringList out;
    for (const auto& g : groups) {
        QStringList names;
        for (const QUuid& id : g.conversationIDs)
            names << app.find(id)->title;
        out << g.title + QStringLiteral(": ") + names.join(QLatin1Char(','));
    }
    return out;
}

} // namespace

TEST_F(AppModelTest, FirstStartMakesOneSelectedConversationAndLoadsNothing) {
    auto app = makeApp();
    ASSERT_EQ(app->conversations().size(), 1);
    const auto& c = app->conversations().first();
    EXPECT_EQ(c.title, QStringLiteral("New Chat"));
    EXPECT_EQ(app->selectedConversationID(), c.id);
    EXPECT_EQ(app->route(), AppModel::DetailRoute::chat);
    EXPECT_FALSE(c.modelID);
    EXPECT_TRUE(QFile::exists(AppDirectory::path() + QStringLiteral("/Conversations/") +
                              PersistenceService::conversationFileName(c.id)));
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(app->engineState(), EngineState::unloaded());
    EXPECT_EQ(app->liveMemoryBytes(), 0) << "nothing is sampled while no model is loaded";
}

TEST_F(AppModelTest, AnInstalledDefaultModelLoadsAfterStartAndTheTickerFollowsIt) {
    install(QStringLiteral("owner/default"), R"({"load": {"memory": 3145728}})");
    writeSettings(QStringLiteral("owner/default"), 512);
    auto app = makeApp();
    EXPECT_EQ(orvik::memory::cacheLimit(), size_t(536870912));
    EXPECT_EQ(app->engineState(), EngineState::unloaded()) << "the load starts after the constructor";
    const QDateTime updated = app->selectedConversation()->updatedAt;
    ASSERT_TRUE(
        spinUntil([&] { return app->engineState() == EngineState::ready(QStringLiteral("owner/default")); }));
    EXPECT_EQ(app->selectedConversation()->modelID, QStringLiteral("owner/default"));
    EXPECT_EQ(app->selectedConversation()->updatedAt, updated) << "written with touch off";
    EXPECT_TRUE(app->store()->model(QStringLiteral("owner/default"))->lastUsed);
    EXPECT_EQ(app->selectedConversation()->systemPrompt, QStringLiteral("Be brief."));

    const qint64 active = static_cast<qint64>(orvik::memory::activeMemory());
    ASSERT_GE(active, 3145728) << "the loaded model's memory";
    ASSERT_TRUE(spinUntil([&] { return app->liveMemoryBytes() == active; }));
    runTask(app->unloadModel());
    EXPECT_EQ(app->engineState(), EngineState::unloaded());
    EXPECT_EQ(app->liveMemoryBytes(), 0);
}

TEST_F(AppModelTest, LoadFailuresAndMissingModelsEndInLastError) {
    writeSettings(QStringLiteral("owner/missing"));
    auto app = makeApp();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(app->engineState(), EngineState::unloaded());
    EXPECT_FALSE(app->lastError()) << "a default model that is not installed is ignored";

    runTask(app->loadModel(QStringLiteral("owner/missing")));
    EXPECT_EQ(app->lastError(), QStringLiteral("owner/missing is not downloaded."));

    install(QStringLiteral("owner/broken"), R"({"load": {"error": "bad weights"}})");
    app->store()->rescan();
    runTask(app->loadModel(QStringLiteral("owner/broken")));
    EXPECT_EQ(app->engineState(), EngineState::unloaded());
    EXPECT_EQ(app->lastError(), QStringLiteral("Could not load owner/broken: bad weights"));
}

TEST_F(AppModelTest, ALoadOvertakenByAnUnloadNeverShowsReady) {
    install(QStringLiteral("owner/slow"), R"({"load": {"wait": "load"}})");
    auto app = makeApp();
    bool loaded = false, unloaded = false;
    auto load = [&]() -> QCoro::Task<> {
        co_await app->loadModel(QStringLiteral("owner/slow"));
        loaded = true;
    };
    auto unload = [&]() -> QCoro::Task<> {
        co_await app->unloadModel();
        unloaded = true;
    };
    auto a = load();
    EXPECT_EQ(app->engineState(), EngineState::loading(QStringLiteral("owner/slow")));
    auto b = unload();
    bool sawReady = false;
    QObject::connect(app.get(), &AppModel::engineStateChanged,
                     [&] { sawReady |= app->engineState().isReady(); });
    orvik::scripted::openGate("load");
    ASSERT_TRUE(spinUntil([&] { return loaded && unloaded; }));
    EXPECT_FALSE(sawReady);
    EXPECT_EQ(app->engineState(), EngineState::unloaded());
    EXPECT_EQ(app->engine()->state(), EngineState::unloaded());
    EXPECT_FALSE(app->selectedConversation()->modelID) << "the overtaken load wrote nothing";
}

TEST_F(AppModelTest, ConversationListOperations) {
    auto app = makeApp();
    const QUuid first = app->conversations().first().id;
    app->setRoute(AppModel::DetailRoute::library);
    Persona persona;
    persona.id = QUuid::createUuid();
    persona.name = QStringLiteral("Coder");
    persona.systemPrompt = QString();
    persona.preferredModelID = QStringLiteral("owner/coder");
    const Conversation made = app->newConversation(persona);
    EXPECT_EQ(app->conversations().first().id, made.id);
    EXPECT_EQ(app->selectedConversationID(), made.id);
    EXPECT_EQ(app->route(), AppModel::DetailRoute::chat);
    EXPECT_EQ(made.title, QStringLiteral("Coder"));
    EXPECT_EQ(made.systemPrompt, QString()) << "a persona's empty prompt is kept";
    EXPECT_EQ(made.modelID, QStringLiteral("owner/coder"));

    EXPECT_EQ(made.createdAt, clock->currentDateTimeUtc());
    EXPECT_EQ(made.updatedAt, clock->currentDateTimeUtc());

    // touch off keeps updatedAt and the position; touch on sets it, still in place
    clock->advance(std::chrono::seconds(5));
    Conversation renamed = made;
    renamed.title = QStringLiteral("Renamed");
    app->update(renamed, false);
    EXPECT_EQ(app->conversations().first().updatedAt, made.updatedAt);
    app->modify(
        first, [](Conversation& c) { c.title = QStringLiteral("Touched"); }, true);
    EXPECT_EQ(app->conversations()[1].title, QStringLiteral("Touched"));
    EXPECT_EQ(app->conversations()[1].updatedAt, made.updatedAt.addSecs(5));

    app->togglePin(first);
    app->togglePin(first);
    EXPECT_FALSE(app->conversation(first)->pinned);

    app->deleteConversation(made.id);
    EXPECT_EQ(app->selectedConversationID(), first) << "the new first one is selected";
    app->deleteConversation(first);
    EXPECT_TRUE(app->conversations().isEmpty());
    EXPECT_FALSE(app->selectedConversationID());
    EXPECT_FALSE(QFile::exists(AppDirectory::path() + QStringLiteral("/Conversations/") +
                               PersistenceService::conversationFileName(first)));
}

TEST_F(AppModelTest, SidebarGroupsByPinAndDateAndSearchesMessages) {
    auto app = makeApp();
    const QDateTime now(QDate(2026, 3, 10), QTime(0, 30), Qt::LocalTime);
    Conversation withMessage = dated(QStringLiteral("old"), now.addDays(-8));
    Message reply;
    reply.id = QUuid::createUuid();
    reply.role = Message::Role::assistant;
    reply.content = QStringLiteral("the Café is open");
    reply.thinking = QStringLiteral("secret plan");
    withMessage.messages = {reply};
    app->setConversations({dated(QStringLiteral("today"), now.addSecs(-20 * 60)),
                           dated(QStringLiteral("yesterday"), now.addSecs(-40 * 60)),
                           dated(QStringLiteral("pinned"), now.addSecs(-60), true),
                           dated(QStringLiteral("six"), now.addDays(-6)), withMessage,
                           dated(QStringLiteral("future"), now.addDays(3))});
    EXPECT_EQ(titles(*app, app->sidebarGroups(QString(), now)),
              (QStringList{"Pinned: pinned", "Today: today", "Yesterday: yesterday",
                           "Previous 7 Days: six,future", "Older: old"}));
    EXPECT_EQ(titles(*app, app->sidebarGroups(QStringLiteral("CAFÉ"), now)), (QStringList{"Older: old"}));
    EXPECT_EQ(titles(*app, app->sidebarGroups(QStringLiteral("Cafe\u0301"), now)),
              (QStringList{"Older: old"}))
        << "decomposed letters match composed ones";
    EXPECT_TRUE(app->sidebarGroups(QStringLiteral("cafe"), now).isEmpty()) << "accents are not ignored";
    EXPECT_TRUE(app->sidebarGroups(QStringLiteral("secret"), now).isEmpty()) << "reasoning is not searched";
    app->setConversations({});
    EXPECT_TRUE(app->sidebarGroups(QString(), now).isEmpty());
}

TEST_F(AppModelTest, OneMessageEndToEndWithATinyRealModel) {
    const QString dir = AppDirectory::path() + QStringLiteral("/Models/tiny/llama");
    orvik::fixtures::writeTinyModel(dir.toStdString(), "llama", 5);
    writeSettings(QStringLiteral("tiny/llama"));
    auto app = makeApp();
    ASSERT_TRUE(
        spinUntil([&] { return app->engineState() == EngineState::ready(QStringLiteral("tiny/llama")); }));

    ASSERT_TRUE(app->modify(
        *app->selectedConversationID(),
        [](Conversation& c) {
            c.params.temperature = 0;
            c.params.maxTokens = 6;
        },
        false));
    const Conversation conversation = *app->selectedConversation();
    app->chat()->send(QStringLiteral("Hello there"), conversation);
    ASSERT_TRUE(spinUntil([&] {
        auto c = app->selectedConversation();
        return !app->chat()->isGenerating() && c && c->messages.size() == 2 &&
               c->title != QStringLiteral("New Chat");
    }));
    const Conversation after = *app->selectedConversation();
    EXPECT_EQ(after.messages[0].content, QStringLiteral("Hello there"));
    EXPECT_EQ(after.messages[1].role, Message::Role::assistant);
    ASSERT_TRUE(after.messages[1].stats);
    EXPECT_GT(after.messages[1].stats->promptTokenCount, 0);
    EXPECT_LE(after.messages[1].stats->generationTokenCount, 6);
    EXPECT_FALSE(app->lastError()) << app->lastError().value_or(QString()).toStdString();
    // What is on disk is what the list holds (dates are stored in whole seconds).
    auto loaded = PersistenceService::loadConversations();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded.first().title, after.title);
    ASSERT_TRUE(loaded.first().unpack());
    ASSERT_EQ(loaded.first().messages.size(), 2);
    EXPECT_EQ(loaded.first().messages[1].content, after.messages[1].content);
    EXPECT_EQ(loaded.first().messages[1].stats, after.messages[1].stats);
}

TEST_F(AppModelTest, AnOvertakenLoadKeepsItsOwnOutcome) {
    install(QStringLiteral("owner/failing"), R"({"load": {"wait": "first", "error": "bad weights"}})");
    install(QStringLiteral("owner/good"), R"({"load": {"wait": "second"}})");
    install(QStringLiteral("owner/last"));
    auto app = makeApp();
    bool firstDone = false, secondDone = false;
    auto loadInto = [&](QString repoID, bool* done) -> QCoro::Task<> {
        co_await app->loadModel(repoID);
        *done = true;
    };
    auto a = loadInto(QStringLiteral("owner/failing"), &firstDone);
    auto b = loadInto(QStringLiteral("owner/good"), &secondDone);
    auto c = app->loadModel(QStringLiteral("owner/last"));
    orvik::scripted::openGate("first");
    ASSERT_TRUE(spinUntil([&] { return firstDone; }));
    EXPECT_EQ(app->lastError(), QStringLiteral("Could not load owner/failing: bad weights"))
        << "no error is lost";
    EXPECT_EQ(app->engineState(), EngineState::loading(QStringLiteral("owner/last")))
        << "the last command decides";
    orvik::scripted::openGate("second");
    ASSERT_TRUE(
        spinUntil([&] { return app->engineState() == EngineState::ready(QStringLiteral("owner/last")); }));
    EXPECT_TRUE(secondDone);
    EXPECT_TRUE(app->store()->model(QStringLiteral("owner/good"))->lastUsed) << "the overtaken load was used";
    EXPECT_EQ(app->selectedConversation()->modelID, QStringLiteral("owner/last"));
}

TEST_F(AppModelTest, TheEngineStateShowsAReplyRunning) {
    install(QStringLiteral("owner/chat"), R"({"turns": [{"steps": [{"chunk": "Hi"}, {"wait": "reply"}]},
                                                        {"steps": [{"chunk": "Title"}]}]})");
    auto app = makeApp();
    runTask(app->loadModel(QStringLiteral("owner/chat")));
    ASSERT_EQ(app->engineState(), EngineState::ready(QStringLiteral("owner/chat")));
    QList<EngineState> seen;
    QObject::connect(app.get(), &AppModel::engineStateChanged, [&] { seen.append(app->engineState()); });
    app->chat()->send(QStringLiteral("hello"), *app->selectedConversation());
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isGenerating(); }));
    orvik::scripted::openGate("reply");
    ASSERT_TRUE(spinUntil([&] {
        return !app->chat()->isGenerating() &&
               app->selectedConversation()->title == QStringLiteral("Title") && app->engineState().isReady();
    }));
    ASSERT_GE(seen.size(), 2);
    EXPECT_EQ(seen.first(), EngineState::generating(QStringLiteral("owner/chat")));
    EXPECT_EQ(seen.last(), EngineState::ready(QStringLiteral("owner/chat")));
    for (qsizetype i = 1; i < seen.size(); ++i)
        EXPECT_FALSE(seen[i] == seen[i - 1]) << "signalled only on a change";
}

// The engine is the application's: its replies are timed on the application's clock (one that
// never moves gives a first token at 0 s), and a deleted conversation's prompt cache goes with it.
TEST_F(AppModelTest, TheEngineTimesRepliesOnTheAppClockAndDropsADeletedConversationsCache) {
    install(QStringLiteral("owner/chat"), R"({"turns": [{"steps": [{"chunk": "Hi"}]},
                                                        {"steps": [{"chunk": "Title"}]}]})");
    auto app = makeApp();
    runTask(app->loadModel(QStringLiteral("owner/chat")));
    const QUuid id = *app->selectedConversationID();
    app->chat()->send(QStringLiteral("hello"), *app->selectedConversation());
    ASSERT_TRUE(spinUntil([&] {
        return !app->chat()->isGenerating() && app->conversation(id)->title == QStringLiteral("Title");
    }));
    const Conversation after = *app->conversation(id);
    ASSERT_EQ(after.messages.size(), 2);
    ASSERT_TRUE(after.messages[1].stats);
    EXPECT_EQ(after.messages[1].stats->timeToFirstToken, 0.0);
    ASSERT_TRUE(app->engine()->cachedConversations().contains(id));

    app->deleteConversation(id);
    EXPECT_FALSE(app->engine()->cachedConversations().contains(id));
    EXPECT_FALSE(app->engine()->promptCache(id));
}

namespace {
Message said(const QString& text) {
    Message m;
    m.id = QUuid::createUuid();
    m.role = Message::Role::user;
    m.content = text;
    m.date = QDateTime::currentDateTimeUtc();
    return m;
}
} // namespace

// Each edit is signalled once, by identity and index, with no signal for what did not change.
TEST_F(AppModelTest, ChangesAreSignalledByIdentityOncePerChange) {
    auto app = makeApp();
    const QUuid first = app->conversations().first().id;
    QStringList log;
    auto record = [&](const char* what) {
        return [&log, what](const QUuid& id, int index) {
            log << QStringLiteral("%1 %2 %3").arg(what, id.toString(QUuid::WithoutBraces).left(4)).arg(index);
        };
    };
    auto short4 = [](const QUuid& id) {
        return id.toString(QUuid::WithoutBraces).left(4);
    };
    QObject::connect(app.get(), &AppModel::conversationInserted, record("inserted"));
    QObject::connect(app.get(), &AppModel::conversationRemoved, record("removed"));
    QObject::connect(app.get(), &AppModel::messageAppended, record("appended"));
    QObject::connect(app.get(), &AppModel::messageReplaced, record("replaced"));
    QObject::connect(app.get(), &AppModel::conversationChanged,
                     [&](const QUuid& id) { log << QStringLiteral("changed %1").arg(short4(id)); });
    QObject::connect(app.get(), &AppModel::messagesReset,
                     [&](const QUuid& id) { log << QStringLiteral("reset %1").arg(short4(id)); });
    QObject::connect(app.get(), &AppModel::conversationsReset, [&] { log << QStringLiteral("list reset"); });

    const QUuid made = app->newConversation().id;
    const QString m = short4(made), f = short4(first);
    EXPECT_EQ(log, QStringList{"inserted " + m + " 0"});

    struct Step {
        const char* what;
        std::function<void()> edit;
        QStringList expected;
    };
    const Step steps[] = {
        {"an equal value", [&] { app->update(*app->conversation(made), false); }, {}},
        {"a title",
         [&] {
             app->modify(
                 made, [](Conversation& c) { c.title = QStringLiteral("T"); }, false);
         },
         {"changed " + m}},
        {"a message appended untouched",
         [&] {
             app->modify(
                 made, [](Conversation& c) { c.messages.append(said("a")); }, false);
         },
         {"appended " + m + " 0"}},
        {"two appended, touched",
         [&] {
             app->modify(
                 made, [](Conversation& c) { c.messages << said("b") << said("c"); }, true);
         },
         {"changed " + m, "appended " + m + " 1", "appended " + m + " 2"}},
        {"one replaced",
         [&] {
             app->modify(
                 made, [](Conversation& c) { c.messages[1].content = QStringLiteral("B"); }, false);
         },
         {"replaced " + m + " 1"}},
        {"cut after an edit",
         [&] {
             app->modify(
                 made, [](Conversation& c) { c.messages.resize(1); }, false);
         },
         {"reset " + m}},
        {"a pin elsewhere", [&] { app->togglePin(first); }, {"changed " + f}},
        {"a deletion", [&] { app->deleteConversation(first); }, {"removed " + f + " 1"}},
        {"deleting what is not there", [&] { app->deleteConversation(first); }, {}},
        {"the archive import", [&] { app->setConversations({}); }, {"list reset"}},
    };
    for (const Step& step : steps) {
        log.clear();
        // Time passes before every step, so only a touched edit changes the dates.
        clock->advance(std::chrono::seconds(1));
        step.edit();
        EXPECT_EQ(log, step.expected) << step.what;
    }
}

// A save killed between writing its temporary copy and the rename leaves "<name>.json.XXXXXX", a
// whole copy of the document: the next start removes it and keeps the documents themselves.
TEST_F(AppModelTest, TemporaryCopiesOfKilledSavesGoAtStartAndTheDocumentsStay) {
    const Conversation kept = dated(QStringLiteral("kept"), QDateTime::currentDateTimeUtc());
    PersistenceService::save(kept);
    writeSettings(QStringLiteral("owner/model"));
    const QString folder = AppDirectory::path();
    const QString conversation =
        folder + QStringLiteral("/Conversations/") + PersistenceService::conversationFileName(kept.id);
    const QStringList leftovers = {folder + QStringLiteral("/settings.json.Ab3dE9"),
                                   folder + QStringLiteral("/downloads.json.000000"),
                                   conversation + QStringLiteral(".zZ09yX")};
    const QStringList others = {folder + QStringLiteral("/notes.json.bak"),
                                folder + QStringLiteral("/settings.json.toolong1")};
    for (const QString& path : leftovers + others) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
    }
    QFile settings(folder + QStringLiteral("/settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray settingsBefore = settings.readAll();
    settings.close();

    // Both ways of reading the conversations: before the constructor returns, and in the
    // background (the leftovers then go there too, off the main thread).
    for (const bool inBackground : {false, true}) {
        for (const QString& path : leftovers) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("{}");
        }
        auto app = makeApp(inBackground);
        ASSERT_TRUE(spinUntil([&] { return app->conversationsLoaded(); }));
        for (const QString& path : leftovers)
            EXPECT_FALSE(QFile::exists(path)) << path.toStdString() << inBackground;
        for (const QString& path : others)
            EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        ASSERT_EQ(app->conversations().size(), 1);
        EXPECT_EQ(app->conversations().first().title, QStringLiteral("kept"));
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
        EXPECT_EQ(settings.readAll(), settingsBefore);
        settings.close();
        EXPECT_EQ(app->settings()->defaultModelID(), QStringLiteral("owner/model"));
    }
}

// Read in the background, the conversations come into the list after the constructor returns, in
// one change, behind a conversation made meanwhile; one deleted meanwhile stays deleted.
TEST_F(AppModelTest, ConversationsReadInTheBackgroundJoinWhatWasDoneMeanwhile) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const Conversation older = dated(QStringLiteral("older"), now.addSecs(-60));
    const Conversation newer = dated(QStringLiteral("newer"), now.addSecs(-30));
    PersistenceService::save(older);
    PersistenceService::save(newer);

    auto app = makeApp(true);
    EXPECT_FALSE(app->conversationsLoaded());
    EXPECT_TRUE(app->conversations().isEmpty()) << "nothing read comes in before the event loop runs";
    EXPECT_FALSE(app->selectedConversationID());
    const Conversation made = app->newConversation();
    QSignalSpy resets(app.get(), &AppModel::conversationsReset);
    QSignalSpy loaded(app.get(), &AppModel::conversationsLoadedChanged);

    ASSERT_TRUE(spinUntil([&] { return app->conversationsLoaded(); }));
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(resets.count(), 1);
    QStringList titles;
    for (const Conversation& c : app->conversations())
        titles << c.title;
    EXPECT_EQ(titles, (QStringList{made.title, QStringLiteral("newer"), QStringLiteral("older")}));
    EXPECT_EQ(app->selectedConversationID(), made.id) << "the selection made meanwhile stays";

    // Deleted before the read ends: not brought back by it.
    app.reset();
    auto again = makeApp(true);
    again->newConversation();
    const QUuid doomed = again->conversations().first().id;
    again->deleteConversation(doomed);
    ASSERT_TRUE(spinUntil([&] { return again->conversationsLoaded(); }));
    EXPECT_EQ(again->indexOf(doomed), -1);
    EXPECT_EQ(again->conversations().size(), 3);
}

TEST_F(AppModelTest, AnEmptyFolderReadInTheBackgroundGivesOneSelectedNewConversation) {
    auto app = makeApp(true);
    ASSERT_TRUE(spinUntil([&] { return app->conversationsLoaded(); }));
    ASSERT_EQ(app->conversations().size(), 1);
    EXPECT_EQ(app->selectedConversationID(), app->conversations().first().id);
}

// A file whose messages do not decode is passed over as an unreadable one is, and left as it is;
// the messages of the others are read when a conversation is opened.
TEST_F(AppModelTest, AConversationWhoseMessagesDoNotDecodeIsPassedOver) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Conversation good = dated(QStringLiteral("good"), now.addSecs(-60));
    Conversation damaged = dated(QStringLiteral("damaged"), now.addSecs(-30));
    Message hello;
    hello.id = QUuid::createUuid();
    hello.content = QStringLiteral("hello");
    hello.date = now;
    good.messages = damaged.messages = {hello};
    PersistenceService::save(good);
    PersistenceService::save(damaged);
    const QString damagedFile = AppDirectory::path() + QStringLiteral("/Conversations/") +
                                PersistenceService::conversationFileName(damaged.id);
    QFile file(damagedFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bad = file.readAll().replace(R"("role":"user")", R"("role":"robot")");
    file.close();
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bad);
    file.close();

    auto app = makeApp();
    ASSERT_EQ(app->conversations().size(), 1);
    EXPECT_EQ(app->find(damaged.id), nullptr);
    EXPECT_EQ(app->selectedConversationID(), good.id);
    ASSERT_TRUE(app->conversation(good.id));
    ASSERT_EQ(app->conversation(good.id)->messages.size(), 1);
    EXPECT_EQ(app->conversation(good.id)->messages[0].content, QStringLiteral("hello"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bad) << "the file is left as it was";
}
