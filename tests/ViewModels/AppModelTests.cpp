#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Services/AppDirectory.h"
#include "Services/PersistenceService.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"

#include <orvik/memory.h>
#include <orvik/model_fixtures.h>
#include <orvik/scripted_model.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTimeZone>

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
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), repoID, script);
    }

    static void writeSettings(const QString& defaultModelID, qint64 cacheMB = 0) {
        QFile f(AppDirectory::path() + QStringLiteral("/settings.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral(R"({"autoVerifyDownloads":true,"contextLengthCap":0,"defaultModelID":"%1",)"
                               R"("defaultParams":{"temperature":0.7,"topP":0.95},"defaultSystemPrompt":"Be brief.",)"
                               R"("gpuCacheLimitMB":%2,"hfToken":"","keepModelLoaded":true,"menuBarExtraEnabled":true})")
                    .arg(defaultModelID)
                    .arg(cacheMB)
                    .toUtf8());
    }

    std::unique_ptr<AppModel> makeApp() {
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::milliseconds(10);
        return std::make_unique<AppModel>(env);
    }
};

Conversation dated(const QString& title, const QDateTime& updatedAt, bool pinned = false) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = title;
    c.pinned = pinned;
    c.createdAt = c.updatedAt = updatedAt;
    return c;
}

QStringList titles(const QList<AppModel::SidebarGroup>& groups) {
    QStringList out;
    for (const auto& g : groups) {
        QStringList names;
        for (const auto& c : g.conversations)
            names << c.title;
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
    install(QStringLiteral("owner/default"));
    writeSettings(QStringLiteral("owner/default"), 512);
    auto app = makeApp();
    EXPECT_EQ(orvik::memory::cacheLimit(), size_t(536870912));
    EXPECT_EQ(app->engineState(), EngineState::unloaded()) << "the load starts after the constructor";
    const QDateTime updated = app->selectedConversation()->updatedAt;
    ASSERT_TRUE(spinUntil([&] { return app->engineState() == EngineState::ready(QStringLiteral("owner/default")); }));
    EXPECT_EQ(app->selectedConversation()->modelID, QStringLiteral("owner/default"));
    EXPECT_EQ(app->selectedConversation()->updatedAt, updated) << "written with touch off";
    EXPECT_TRUE(app->store()->model(QStringLiteral("owner/default"))->lastUsed);
    EXPECT_EQ(app->selectedConversation()->systemPrompt, QStringLiteral("Be brief."));

    const qint64 active = static_cast<qint64>(orvik::memory::activeMemory());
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
    QObject::connect(app.get(), &AppModel::engineStateChanged, [&] { sawReady |= app->engineState().isReady(); });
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

    // touch off keeps updatedAt and the position; touch on sets it, still in place
    Conversation renamed = made;
    renamed.title = QStringLiteral("Renamed");
    app->update(renamed, false);
    EXPECT_EQ(app->conversations().first().updatedAt, made.updatedAt);
    QThread::msleep(5);
    app->modify(first, [](Conversation& c) { c.title = QStringLiteral("Touched"); }, true);
    EXPECT_EQ(app->conversations()[1].title, QStringLiteral("Touched"));
    EXPECT_GT(app->conversations()[1].updatedAt, made.updatedAt);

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
    EXPECT_EQ(titles(app->sidebarGroups(QString(), now)),
              (QStringList{"Pinned: pinned", "Today: today", "Yesterday: yesterday", "Previous 7 Days: six,future",
                           "Older: old"}));
    EXPECT_EQ(titles(app->sidebarGroups(QStringLiteral("CAFÉ"), now)), (QStringList{"Older: old"}));
    EXPECT_EQ(titles(app->sidebarGroups(QStringLiteral("Cafe\u0301"), now)), (QStringList{"Older: old"}))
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
    ASSERT_TRUE(spinUntil([&] { return app->engineState() == EngineState::ready(QStringLiteral("tiny/llama")); }));

    ASSERT_TRUE(app->modify(*app->selectedConversationID(), [](Conversation& c) {
        c.params.temperature = 0;
        c.params.maxTokens = 6;
    }, false));
    const Conversation conversation = *app->selectedConversation();
    app->chat()->send(QStringLiteral("Hello there"), conversation);
    ASSERT_TRUE(spinUntil([&] {
        auto c = app->selectedConversation();
        return !app->chat()->isGenerating() && c && c->messages.size() == 2 && c->title != QStringLiteral("New Chat");
    }));
    const Conversation after = *app->selectedConversation();
    EXPECT_EQ(after.messages[0].content, QStringLiteral("Hello there"));
    EXPECT_EQ(after.messages[1].role, Message::Role::assistant);
    ASSERT_TRUE(after.messages[1].stats);
    EXPECT_GT(after.messages[1].stats->promptTokenCount, 0);
    EXPECT_LE(after.messages[1].stats->generationTokenCount, 6);
    EXPECT_FALSE(app->lastError()) << app->lastError().value_or(QString()).toStdString();
    // What is on disk is what the list holds (dates are stored in whole seconds).
    const auto loaded = PersistenceService::loadConversations();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded.first().title, after.title);
    ASSERT_EQ(loaded.first().messages.size(), 2);
    EXPECT_EQ(loaded.first().messages[1].content, after.messages[1].content);
    EXPECT_EQ(loaded.first().messages[1].stats, after.messages[1].stats);
}
