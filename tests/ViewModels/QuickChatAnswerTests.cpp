#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "ViewModels/QuickChatAnswer.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"

#include <QDir>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

const QString kRepo = QStringLiteral("owner/scripted");

class QuickChatAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik::scripted::closeAllGates();
        answer.reset();
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    void start(const std::string& script, bool load = true) {
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo, script);
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        app = std::make_unique<AppModel>(env);
        answer = std::make_unique<QuickChatAnswer>(app.get());
        if (load) {
            runTask(app->loadModel(kRepo));
            ASSERT_TRUE(app->engineState().isReady());
        }
    }

    // A conversation of the main chat whose title is set, so no title request takes a turn.
    Conversation conversation() {
        Conversation c = app->newConversation();
        app->modify(
            c.id, [](Conversation& x) { x.title = QStringLiteral("Trip"); }, false);
        return *app->conversation(c.id);
    }
    QStringList stored(const QUuid& id) const {
        QStringList out;
        const Conversation c = *app->conversation(id);
        for (const auto& m : c.messages)
            out << m.content;
        return out;
    }
    static QStringList conversationFiles() {
        return QDir(AppDirectory::path() + QStringLiteral("/Conversations")).entryList(QDir::Files);
    }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<QuickChatAnswer> answer;
};

} // namespace

// The two generations share the one model, one after the other, and each Stop ends its own.
TEST_F(QuickChatAnswerTest, TheMainChatsStopLeavesAQuickChatAnswerQueuedBehindItRunning) {
    start(R"({"turns": [
        {"steps": [{"chunk": "Main"}, {"wait": "never"}]},
        {"steps": [{"chunk": "Quick"}, {"wait": "quick"}, {"chunk": " answer"}]}]})");
    const Conversation main = conversation();
    app->chat()->send(QStringLiteral("Hi"), main);
    ASSERT_TRUE(spinUntil([&] { return app->chat()->streamingText() == QStringLiteral("Main"); }));

    ASSERT_TRUE(answer->submit(QStringLiteral("What is 2+2?")));
    EXPECT_TRUE(answer->isGenerating());
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(answer->answerText(), QString()) << "waits for the main reply: one model, one generation";

    app->chat()->stop();
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    EXPECT_EQ(stored(main.id), (QStringList{QStringLiteral("Hi"), QStringLiteral("Main")}));
    ASSERT_TRUE(spinUntil([&] { return answer->answerText() == QStringLiteral("Quick"); }));
    EXPECT_TRUE(answer->isGenerating()) << "the main chat's Stop did not end it";
    orvik::scripted::openGate("quick");
    ASSERT_TRUE(spinUntil([&] { return !answer->isGenerating(); }));
    EXPECT_EQ(answer->answerText(), QStringLiteral("Quick answer"));
}

TEST_F(QuickChatAnswerTest, StoppingAQuickChatAnswerLeavesTheMainReplyQueuedBehindIt) {
    start(R"({"turns": [
        {"steps": [{"chunk": "Quick"}, {"wait": "never"}]},
        {"steps": [{"chunk": "Main"}, {"wait": "main"}, {"chunk": " reply"}]}]})");
    const Conversation main = conversation();
    ASSERT_TRUE(answer->submit(QStringLiteral("Question")));
    ASSERT_TRUE(spinUntil([&] { return answer->answerText() == QStringLiteral("Quick"); }));
    app->chat()->send(QStringLiteral("Hi"), main);

    answer->stop();
    ASSERT_TRUE(spinUntil([&] { return !answer->isGenerating(); }));
    EXPECT_EQ(answer->answerText(), QStringLiteral("Quick")) << "what had arrived stays";
    ASSERT_TRUE(spinUntil([&] { return app->chat()->streamingText() == QStringLiteral("Main"); }));
    EXPECT_TRUE(app->chat()->isGenerating());
    orvik::scripted::openGate("main");
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    EXPECT_EQ(stored(main.id), (QStringList{QStringLiteral("Hi"), QStringLiteral("Main reply")}));
}

TEST_F(QuickChatAnswerTest, ShowsOnlyTheAnswerAndStoresNothing) {
    start(R"({"turns": [
        {"steps": [{"chunk": "<thi"}, {"chunk": "nk>mull"}, {"wait": "think"}, {"chunk": "ing</think>Four"},
                   {"wait": "end"}, {"chunk": "."}]},
        {"steps": [{"chunk": "Again"}]}]})");
    const int conversations = int(app->conversations().size());
    const QStringList files = conversationFiles();

    ASSERT_TRUE(answer->submit(QStringLiteral("  What is 2+2?\n")));
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isGenerating(); }));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(answer->answerText(), QString()) << "the reasoning never shows";
    orvik::scripted::openGate("think");
    ASSERT_TRUE(spinUntil([&] { return answer->answerText() == QStringLiteral("Four"); }));
    EXPECT_FALSE(answer->submit(QStringLiteral("ignored while it streams")));
    EXPECT_EQ(answer->answerText(), QStringLiteral("Four"));
    orvik::scripted::openGate("end");
    ASSERT_TRUE(spinUntil([&] { return !answer->isGenerating(); }));
    EXPECT_EQ(answer->answerText(), QStringLiteral("Four."));
    EXPECT_EQ(answer->reasoningText(), QString());

    ASSERT_TRUE(answer->submit(QStringLiteral("What is 2+2?")));
    EXPECT_EQ(answer->answerText(), QString()) << "cleared as the question is accepted";
    ASSERT_TRUE(spinUntil([&] { return !answer->isGenerating(); }));
    EXPECT_EQ(answer->answerText(), QStringLiteral("Again"));
    EXPECT_EQ(app->conversations().size(), conversations);
    EXPECT_EQ(conversationFiles(), files);
}

// "<" could begin a think tag, so it waits for the next piece; none comes, and it is the answer's.
TEST_F(QuickChatAnswerTest, TextHeldBackAsAPossibleTagEndsTheAnswer) {
    start(R"({"turns": [{"steps": [{"chunk": "1 <"}, {"chunk": " 2 <"}]}]})");
    ASSERT_TRUE(answer->submit(QStringLiteral("Order them")));
    ASSERT_TRUE(spinUntil([&] { return !answer->isGenerating(); }));
    EXPECT_EQ(answer->answerText(), QStringLiteral("1 < 2 <"));
}

TEST_F(QuickChatAnswerTest, AFailureReplacesWhatHadArrivedWithItsSentenceInItalics) {
    start(R"({"turns": [{"steps": [{"chunk": "Half an"}, {"error": "The model ran out of words."}]}]})");
    ASSERT_TRUE(answer->submit(QStringLiteral("Question")));
    ASSERT_TRUE(spinUntil([&] { return !answer->isGenerating(); }));
    EXPECT_TRUE(answer->answerText().startsWith(u'*')) << answer->answerText().toStdString();
    EXPECT_TRUE(answer->answerText().endsWith(u'*'));
    EXPECT_TRUE(answer->answerText().contains(QStringLiteral("The model ran out of words.")));
    EXPECT_FALSE(answer->answerText().contains(QStringLiteral("Half an")));
    EXPECT_FALSE(app->lastError()) << "no alert for Quick Chat";
}

TEST_F(QuickChatAnswerTest, NothingIsAskedWithoutAModelAndALoadThatEndsWithoutOneAnswersWithTheSentence) {
    start("{}", false);
    EXPECT_FALSE(answer->submit(QStringLiteral("Question")));
    EXPECT_FALSE(answer->isGenerating());

    // A question accepted while a load runs is answered by the no-model sentence: the load is not awaited.
    const QString folder = AppDirectory::path() + QStringLiteral("/Models/owner/scripted");
    orvik::scripted::writeFolder(folder.toStdString(), R"({"load": {"wait": "load", "error": "broken"}})");
    auto loading = app->loadModel(kRepo);
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isLoading(); }));
    ASSERT_TRUE(answer->submit(QStringLiteral("Question")));
    ASSERT_TRUE(spinUntil([&] { return !answer->isGenerating(); }));
    EXPECT_EQ(answer->answerText(), u'*' + EngineError::noModelLoaded().errorDescription() + u'*');
    orvik::scripted::openGate("load");
    runTask(std::move(loading));
    EXPECT_FALSE(app->engineState().isReady());
}
