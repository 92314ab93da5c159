/*
 * Drives a chat controller through whole replies against a model that plays back a script, and
 * checks what reaches memory, disk and the error slot. A test first calls start, which writes the
 * model folder, builds the application and loads the model; chat is null until then. The script
 * lists turns, and a turn may hold at a named gate until the test opens it, so a state in
 * mid-reply can be inspected without timing. Replies and title requests share one engine and take
 * their turns in script order, so a script must count both. Near the end, a controller of its own
 * writes to a recording store instead of the application.
 */
#include "Services/AppDirectory.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "ViewModels/ConversationStore.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeRepo.h"
#include "support/InMemoryCredentialStore.h"
#include "support/MessageBuilders.h"
#include "support/ModelFixtures.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTimer>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::assistant;
using TestSupport::message;
using TestSupport::runTask;
using TestSupport::spinUntil;
using TestSupport::user;

namespace {

const QString kRepo = QStringLiteral("owner/scripted");

// Flattens a conversation to "role:text" strings so a whole history compares in one assertion.
// Messages that cannot be read give an empty list, just like a conversation without messages, and
// a role other than user is labelled assistant.
QStringList contents(const Conversation& c) {
    QStringList out;
    for (const auto& m : c.readMessages().value_or(QList<Message>()))
        out << (m.role == Message::Role::user ? QStringLiteral("user:") : QStringLiteral("assistant:")) +
                   m.content;
    return out;
}

class ChatControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application's directory is erased before and after a test, so its path must point to
        // disposable data here.
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        // Gates are reached by name through free functions, not through the application, so they
        // are shut here; the name "title", for one, is used by two tests and must hold again in
        // the second. The application goes before its files do.
        orvik::scripted::closeAllGates();
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    // An application with the scripted model loaded; script: the model's turns.
    void start(const std::string& script) {
        // The folder must exist before the application is built and asked to load it. A failed
        // assertion in this helper ends only the helper, not the test that called it.
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo, script);
        startWithoutModel();
        runTask(app->loadModel(kRepo));
        ASSERT_TRUE(app->engineState().isReady());
    }

    void startWithoutModel() {
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        // A loopback address keeps hub requests on this machine.
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::milliseconds(10);
        app = std::make_unique<AppModel>(env);
        // A plain pointer into the application: it is valid only as long as app is, and a second
        // start replaces both.
        chat = app->chat();
    }

    // A conversation in the list with these messages and title.
    Conversation make(QList<Message> messages = {}, const QString& title = QStringLiteral("New Chat")) {
        // The new conversation is filled in through the application, and the result is read back
        // afterwards, because c was copied before the change. The default title "New Chat" is the
        // one that leads to a title request after the first reply; tests that want a single model
        // turn pass another title.
        Conversation c = app->newConversation();
        app->modify(
            c.id,
            [&](Conversation& x) {
                x.messages = messages;
                x.title = title;
            },
            false);
        return *app->conversation(c.id);
    }

    // Returns a snapshot, so a test must call it again after a change. The result is dereferenced
    // without a check: the id must still be in the application's list.
    Conversation current(const QUuid& id) const { return *app->conversation(id); }
    bool onDisk(const QUuid& id) const {
        return QFile::exists(AppDirectory::path() + QStringLiteral("/Conversations/") +
                             PersistenceService::conversationFileName(id));
    }
    // Waits for the reply alone. A title request may still be running on the engine when this
    // returns, so tests about titles wait for the title or for the engine's state separately.
    void awaitIdle() {
        ASSERT_TRUE(spinUntil([&] { return !chat->isGenerating(); }));
    }

    std::unique_ptr<AppModel> app;
    ChatController* chat = nullptr;
};

} // namespace

TEST_F(ChatControllerTest, SendStreamsThinkingAndAnswerAndStoresTheReplyWithItsStatistics) {
    // Both think tags are split between chunks, so the controller has to join pieces before it can
    // tell tag from text. The gate "answer" holds the stream inside the thinking part, and the
    // second turn answers the title request.
    start(R"({"turns": [
        {"steps": [{"chunk": "<thi"}, {"chunk": "nk>plan"}, {"wait": "answer"}, {"chunk": " ahead</th"},
                   {"chunk": "ink>\n\nAnswer"}, {"chunk": " <"}],
         "completion": {"promptTokenCount": 2, "generationTokenCount": 5, "promptTime": 0.5, "generateTime": 2}},
        {"steps": [{"chunk": "\u201cTrip Planning Ideas.\u201d"}]}]})");
    const Conversation conversation = make();
    const Conversation other = make({}, QStringLiteral("Other"));

    chat->send(QStringLiteral("Hi"), conversation);
    // Nothing has run the event loop since send, so these checks cover what it does before
    // returning: it marks the reply as running, names its conversation, and puts the prompt both
    // in memory and on disk.
    EXPECT_TRUE(chat->isGenerating());
    EXPECT_EQ(chat->streamingConversationID(), conversation.id);
    EXPECT_EQ(contents(current(conversation.id)), QStringList{QStringLiteral("user:Hi")});
    const auto stored = PersistenceService::loadConversations();
    const auto file = std::find_if(stored.begin(), stored.end(),
                                   [&](const Conversation& c) { return c.id == conversation.id; });
    ASSERT_NE(file, stored.end());
    EXPECT_EQ(contents(*file), QStringList{QStringLiteral("user:Hi")}) << "written before any token";

    // "<thi" and "nk>plan" together give an opening tag and the word "plan". The closed gate keeps
    // the stream at this point, so the checks below cannot race with the answer.
    ASSERT_TRUE(spinUntil([&] { return chat->streamingThinking() == QStringLiteral("plan"); }));
    EXPECT_TRUE(chat->isThinking());
    EXPECT_EQ(chat->streamingText(), QString());

    // Sent while the first reply is held at the gate. The call is dropped, not queued: the other
    // conversation does not even get the user message.
    chat->send(QStringLiteral("ignored"), other);
    EXPECT_TRUE(current(other.id).messages.isEmpty()) << "one reply at a time";

    orvik::scripted::openGate("answer");
    awaitIdle();
    const Conversation done = current(conversation.id);
    ASSERT_EQ(done.messages.size(), 2);
    const Message& reply = done.messages[1];
    EXPECT_EQ(reply.role, Message::Role::assistant);
    // The answer pieces are "\n\nAnswer" and " <". The leading line feeds are trimmed, and the
    // "<", which could have begun another tag, counts as text once the stream is over.
    EXPECT_EQ(reply.content, QStringLiteral("Answer <"))
        << "a held-back '<' belongs to the answer at the end";
    EXPECT_EQ(reply.thinking, QStringLiteral("plan ahead"));
    ASSERT_TRUE(reply.stats);
    EXPECT_EQ(reply.stats->promptTokenCount, 2);
    EXPECT_EQ(reply.stats->generationTokenCount, 5);
    // 5 generated tokens over a generateTime of 2 give 2.5; the prompt's 0.5 is not part of the
    // rate.
    EXPECT_DOUBLE_EQ(reply.stats->tokensPerSecond, 2.5);
    // By the time isGenerating turns false, the live state is cleared as well, so a view does not
    // show the reply both as streaming and as stored.
    EXPECT_FALSE(chat->streamingConversationID());
    EXPECT_EQ(chat->streamingText(), QString());
    EXPECT_EQ(chat->streamingThinking(), QString());
    EXPECT_FALSE(chat->isThinking());
    EXPECT_FALSE(app->lastError());

    // The title comes from a model turn of its own after the reply has been stored, hence the
    // second wait. The curly quotes and the full stop around the scripted title are removed.
    ASSERT_TRUE(spinUntil([&] { return current(conversation.id).title != QStringLiteral("New Chat"); }));
    EXPECT_EQ(current(conversation.id).title, QStringLiteral("Trip Planning Ideas"));
    EXPECT_EQ(current(conversation.id).updatedAt, done.updatedAt) << "a title does not touch";
}

TEST_F(ChatControllerTest, StopStoresThePartialReplyQuietly) {
    // Nothing opens the gate "never", so "late" cannot arrive and the reply can end only through
    // stop.
    start(R"({"turns": [{"steps": [{"chunk": "Part"}, {"wait": "never"}, {"chunk": "late"}]}]})");
    const Conversation conversation = make({}, QStringLiteral("Notes"));
    chat->send(QStringLiteral("Go"), conversation);
    ASSERT_TRUE(spinUntil([&] { return chat->streamingText() == QStringLiteral("Part"); }));
    chat->stop();
    awaitIdle();
    EXPECT_EQ(contents(current(conversation.id)),
              (QStringList{QStringLiteral("user:Go"), QStringLiteral("assistant:Part")}));
    // The statistics come with the end of a turn, so a reply cut short is stored without them.
    // Code that reads stats has to allow for their absence.
    EXPECT_FALSE(current(conversation.id).messages[1].stats) << "a stopped turn has no summary";
    EXPECT_FALSE(app->lastError());
    EXPECT_EQ(current(conversation.id).title, QStringLiteral("Notes"));
}

TEST_F(ChatControllerTest, RegenerateAndEditReplayFromAFreshSession) {
    // The reply repeats the prompt; prompt tokens count the bytes of every message the model got.
    start(R"({"turns": [{"steps": [{"echo": true}]}]})");
    // One row is a history, what to do with it, the messages expected afterwards and the byte
    // count the model should report. The count is what shows the history the model really got,
    // which the stored messages alone would not.
    struct Case {
        const char* name;
        QList<Message> messages;
        int editIndex; // -1: regenerate
        QStringList expected;
        qint64 promptBytes;
    };
    // In the first row only "A" is left to send: 1 byte. In the second the model gets A, BB and
    // CCC: 1 + 2 + 3 = 6. In the third the edited message keeps its assistant role and the two
    // after it are cut; 3 bytes fit A, the edited E, and E again as the prompt.
    const QList<Case> cases = {
        {"trailing assistants dropped",
         {user("A"), assistant("BB"), assistant("CCC")},
         -1,
         {"user:A", "assistant:A"},
         1},
        {"last user replayed",
         {user("A"), assistant("BB"), user("CCC")},
         -1,
         {"user:A", "assistant:BB", "user:CCC", "assistant:CCC"},
         6},
        {"edit the second of four",
         {user("A"), assistant("BB"), user("CCC"), assistant("DDDD")},
         1,
         {"user:A", "assistant:E", "assistant:E"},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Conversation conversation = make(c.messages, QStringLiteral("Kept"));
        // A session kept for this very conversation: replaying builds a new one from the trimmed history.
        app->engine()->ensureSession(conversation);
        if (c.editIndex < 0)
            chat->regenerate(conversation);
        else
            chat->editAndResend(conversation.messages[c.editIndex].id, QStringLiteral("E"), conversation);
        // This wait relies on both calls marking the reply as running before they return;
        // otherwise it would end at once and the old messages would be compared.
        awaitIdle();
        const Conversation done = current(conversation.id);
        EXPECT_EQ(contents(done), c.expected);
        ASSERT_TRUE(done.messages.last().stats);
        EXPECT_EQ(done.messages.last().stats->promptTokenCount, c.promptBytes);
    }

    // Two requests with nothing to work on: a history without a user message, and an edit of an id
    // that is not in it. Both must return without starting a reply, and the conversation must
    // compare equal to its earlier snapshot.
    const Conversation noUser = make({assistant("x")}, QStringLiteral("Kept"));
    chat->regenerate(noUser);
    chat->editAndResend(QUuid::createUuid(), QStringLiteral("y"), noUser);
    EXPECT_FALSE(chat->isGenerating());
    EXPECT_EQ(current(noUser.id), noUser) << "nothing to replay: nothing written";
}

TEST_F(ChatControllerTest, FailuresReachLastErrorAndKeepWhatArrived) {
    // The error comes after a piece of text, so two things are expected together: the text is
    // stored as a reply, and the sentence of the error is reported.
    start(R"({"turns": [{"steps": [{"chunk": "Half"}, {"error": "decode failed"}]}]})");
    const Conversation conversation = make({}, QStringLiteral("Kept"));
    chat->send(QStringLiteral("Q"), conversation);
    awaitIdle();
    EXPECT_EQ(app->lastError(), QStringLiteral("decode failed"));
    EXPECT_EQ(contents(current(conversation.id)),
              (QStringList{QStringLiteral("user:Q"), QStringLiteral("assistant:Half")}));

    runTask(app->unloadModel());
    // The earlier failure is cleared first, so the error checked below can only come from the send
    // without a model.
    app->setLastError(std::nullopt);
    chat->send(QStringLiteral("R"), current(conversation.id));
    awaitIdle();
    EXPECT_EQ(app->lastError(), EngineError::noModelLoaded().errorDescription());
    // The prompt is stored although no model can answer it, and no empty assistant message follows
    // it.
    EXPECT_EQ(
        contents(current(conversation.id)),
        (QStringList{QStringLiteral("user:Q"), QStringLiteral("assistant:Half"), QStringLiteral("user:R")}));
}

TEST_F(ChatControllerTest, AConversationDeletedMidReplyReceivesNothing) {
    start(R"({"turns": [{"steps": [{"chunk": "x"}, {"wait": "go"}, {"chunk": "y"}]}]})");
    const Conversation conversation = make();
    chat->send(QStringLiteral("Hi"), conversation);
    ASSERT_TRUE(spinUntil([&] { return chat->streamingText() == QStringLiteral("x"); }));
    // The deletion happens while the reply is held at the gate. When the stream goes on, storing
    // the reply must not bring back the conversation in the list or its file on disk.
    app->deleteConversation(conversation.id);
    orvik::scripted::openGate("go");
    awaitIdle();
    EXPECT_FALSE(app->conversation(conversation.id));
    EXPECT_FALSE(onDisk(conversation.id));
}

TEST_F(ChatControllerTest, TheLiveRateWaitsHalfASecondAndChangesAtMostEveryQuarter) {
    // Tokens arrive at 100, 300, 600, 700 and 900 ms. The first two fall within the first half
    // second and show nothing. At 600 the rate is 3 / 0.6 = 5. At 700 only 100 ms have passed
    // since that change, so it is skipped. At 900, 300 ms have passed and the rate becomes 5 /
    // 0.9. The third change is the reset to zero.
    start(
        R"({"turns": [{"steps": [{"chunk": "a"}, {"chunk": "b"}, {"chunk": "c"}, {"chunk": "d"}, {"chunk": "e"}]}]})");
    // The task's start, then one reading per token.
    QList<qint64> readings = {0, 100, 300, 600, 700, 900};
    // The clock hands out the list in order, so one more reading per token anywhere in the
    // controller would shift the expected rates. Once the list is used up, time stands still at
    // 900. The lambda refers to a local list, so the reply must have ended before the test
    // returns.
    chat->setClock(std::make_shared<TestSupport::ReadingClock>([&] {
        return Clock::TimePoint() +
               std::chrono::milliseconds(readings.isEmpty() ? 900 : readings.takeFirst());
    }));
    QList<double> seen;
    QObject::connect(chat, &ChatController::liveTokensPerSecondChanged, chat,
                     [&] { seen << chat->liveTokensPerSecond(); });
    chat->send(QStringLiteral("Go"), make({}, QStringLiteral("Kept")));
    awaitIdle();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_DOUBLE_EQ(seen[0], 3 / 0.6);
    EXPECT_DOUBLE_EQ(seen[1], 5 / 0.9);
    EXPECT_EQ(seen[2], 0.0) << "reset when the reply ends";
}

TEST_F(ChatControllerTest, TitlesAreCleanedAndCountedInCharactersTheUserSees) {
    const QString fallback = QStringLiteral("fallback");
    // Quotes and full stops are cut at the ends only: the apostrophes and the stop inside "It's
    // Mr. Smith's" stay. When nothing is left, as with bare punctuation or thinking that was not
    // closed, the fallback is taken. Longer titles end at 60 characters, so 80 x become 60.
    const struct {
        QString answer;
        QString title;
    } cases[] = {
        {QStringLiteral("\u201cTrip Planning Ideas.\u201d"), QStringLiteral("Trip Planning Ideas")},
        {QStringLiteral("<think>the user asks about tea</think>\n\nGreen Tea Basics"),
         QStringLiteral("Green Tea Basics")},
        {QStringLiteral(" \"'..\u201d \n"), fallback},
        {QStringLiteral("<think>never closed"), fallback},
        {QStringLiteral("\"It's Mr. Smith's\""), QStringLiteral("It's Mr. Smith's")},
        {QString(80, QLatin1Char('x')), QString(60, QLatin1Char('x'))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChatController::titleFromAnswer(c.answer, fallback), c.title) << c.answer.toStdString();

    // A family emoji is one character of seven code points.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QString emojis;
    // One family takes 8 UTF-16 units: three surrogate pairs and two joiners. Cutting at 60 units
    // would end halfway through the eighth emoji (60 / 8 = 7.5); the expected title is 60 whole
    // ones, 480 units.
    for (int i = 0; i < 70; ++i)
        emojis += family;
    EXPECT_EQ(ChatController::titleFromAnswer(emojis, fallback), emojis.left(60 * family.size()));

    // The single line feed marks where the message begins in the prompt. Among nothing but m's,
    // 500 and 501 leading characters could not be told apart with endsWith.
    const QString long1000 = QStringLiteral("\n") + QString(999, QLatin1Char('m'));
    const QString prompt = ChatController::titlePrompt(long1000);
    EXPECT_TRUE(prompt.startsWith(
        QStringLiteral("Reply with a title of at most 5 words for a conversation that starts "
                       "with this message, and nothing else \u2014 no quotes, no punctuation "
                       "at the end:\n\n")));
    EXPECT_TRUE(prompt.endsWith(long1000.left(500)));
    EXPECT_FALSE(prompt.endsWith(long1000.left(501)));
    EXPECT_EQ(ChatController::leadingCharacters(long1000, 48), long1000.left(48)) << "the line feed stays";
}

TEST_F(ChatControllerTest, AFailedTitleRequestFallsBackToTheBeginningOfTheFirstMessage) {
    // The first turn is the reply and the second, which fails, is the title request. The fallback
    // title is the first 48 characters of the user's message as typed, including the line feed at
    // its start.
    start(R"({"turns": [{"steps": [{"chunk": "Sure"}]}, {"steps": [{"error": "no title"}]}]})");
    const QString first =
        QStringLiteral("\nPlease explain how tides work near the coast of Norway in winter");
    const Conversation conversation = make();
    chat->send(first, conversation);
    awaitIdle();
    ASSERT_TRUE(spinUntil([&] { return current(conversation.id).title != QStringLiteral("New Chat"); }));
    EXPECT_EQ(current(conversation.id).title, first.left(48));
    EXPECT_FALSE(app->lastError()) << "a title request reports nothing";
}

// A title request ends by rebuilding the engine's session: a reply sent meanwhile waits for it, so
// the next reply still sees that exchange; a title typed meanwhile stays.
TEST_F(ChatControllerTest, ATitleRequestKeepsATypedTitleAndDoesNotDropAnExchangeSentMeanwhile) {
    // Turn order matters: the second turn belongs to the title request, held at its gate, and
    // "Two" may be used only after it.
    start(R"({"turns": [
        {"steps": [{"chunk": "One"}]},
        {"steps": [{"wait": "title"}, {"chunk": "Model Title"}]},
        {"steps": [{"chunk": "Two"}]},
        {"steps": [{"chunk": "Three"}]}]})");
    const Conversation conversation = make();
    chat->send(QStringLiteral("a"), conversation);
    awaitIdle();
    // The controller is idle already but the engine is busy, which is how the title request is
    // recognised from outside.
    ASSERT_TRUE(spinUntil([&] { return app->engine()->state().isGenerating(); })) << "the title request runs";

    // Stands for a user who types a title while the model is still working on one. The model's
    // answer must then be dropped.
    app->modify(
        conversation.id, [](Conversation& c) { c.title = QStringLiteral("Mine"); }, false);
    chat->send(QStringLiteral("bb"), current(conversation.id));
    // Gives the waiting reply many turns of the event loop in which it could start too early; with
    // the gate still shut, it has to keep waiting.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    orvik::scripted::openGate("title");
    awaitIdle();
    EXPECT_EQ(current(conversation.id).title, QStringLiteral("Mine"));

    chat->send(QStringLiteral("ccc"), current(conversation.id));
    awaitIdle();
    const Conversation done = current(conversation.id);
    EXPECT_EQ(contents(done), (QStringList{"user:a", "assistant:One", "user:bb", "assistant:Two", "user:ccc",
                                           "assistant:Three"}));
    ASSERT_TRUE(done.messages.last().stats);
    // The bytes of a, One, bb, Two and ccc: 1 + 3 + 2 + 3 + 3 = 12. A session rebuilt without the
    // second exchange would come out 5 short.
    EXPECT_EQ(done.messages.last().stats->promptTokenCount, 1 + 3 + 2 + 3 + 3)
        << "every earlier exchange reached the model";
}

// Stop while a reply waits for a running title request: the reply ends at once and the title
// request, which cannot be stopped, runs on.
TEST_F(ChatControllerTest, StopWhileAReplyWaitsForATitleRequestStopsOnlyTheReply) {
    start(R"({"turns": [
        {"steps": [{"chunk": "One"}]},
        {"steps": [{"wait": "title"}, {"chunk": "Model Title"}]},
        {"steps": [{"chunk": "Two"}]}]})");
    const Conversation conversation = make();
    chat->send(QStringLiteral("a"), conversation);
    awaitIdle();
    ASSERT_TRUE(spinUntil([&] { return app->engine()->state().isGenerating(); })) << "the title request runs";

    chat->send(QStringLiteral("bb"), current(conversation.id));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    // A reply that is still waiting for the engine already counts as generating, which is what
    // lets stop reach it.
    ASSERT_TRUE(chat->isGenerating());
    chat->stop();
    // The title's gate stays shut meanwhile: a reply that waited for the title would never end.
    ASSERT_TRUE(spinUntil([&] { return !chat->isGenerating(); }))
        << "the stopped reply does not wait for the title";
    // The title is still the default, so the title request cannot have finished first and freed
    // the reply.
    EXPECT_EQ(current(conversation.id).title, QStringLiteral("New Chat"));

    orvik::scripted::openGate("title");
    ASSERT_TRUE(spinUntil([&] { return current(conversation.id).title == QStringLiteral("Model Title"); }));
    // The stopped reply had received no text, so the prompt "bb" stays without an assistant
    // message after it.
    EXPECT_EQ(contents(current(conversation.id)), (QStringList{"user:a", "assistant:One", "user:bb"}));
    EXPECT_FALSE(app->lastError());
}

// A model faster than the main thread: the pieces waiting in the channel are taken in batches of a
// few milliseconds (each token reads the clock once; this one moves 1 ms a reading), with a turn of
// the event loop between batches. Each batch only appends, and the reply ends as it would piece by
// piece.
TEST_F(ChatControllerTest, AFloodOfPiecesIsTakenInBatchesAndStoredWhole) {
    QString steps;
    QString answer;
    // Builds the script and the expected answer side by side. Each entry ends with a comma, since
    // the closing "end" chunk follows the whole run in the script.
    for (int i = 0; i < 600; ++i) {
        const QString piece = QStringLiteral("w%1 ").arg(i);
        answer += piece;
        steps += QStringLiteral(R"({"chunk": "%1"},)").arg(piece);
    }
    start(QStringLiteral(
              R"({"turns": [{"steps": [{"chunk": "<thi"}, {"chunk": "nk>plan</th"}, {"chunk": "ink>"}, %1
                             {"chunk": "end"}]}]})")
              .arg(steps)
              .toStdString());
    qint64 readings = 0;
    chat->setClock(std::make_shared<TestSupport::ReadingClock>(
        [&] { return Clock::TimePoint() + std::chrono::milliseconds(readings++); }));
    QStringList seen;
    QObject::connect(chat, &ChatController::answerTextChanged, chat, [&] { seen << chat->answerText(); });
    const Conversation conversation = make({}, QStringLiteral("Kept"));
    chat->send(QStringLiteral("Go"), conversation);
    awaitIdle();
    answer += QStringLiteral("end");
    const Message reply = current(conversation.id).messages.last();
    // trimmed changes nothing here, because the answer begins with "w0" and ends with "end"; it
    // only mirrors how replies are stored.
    EXPECT_EQ(reply.content, answer.trimmed());
    EXPECT_EQ(reply.thinking, QStringLiteral("plan"));
    ASSERT_GE(seen.size(), 2);
    // The last entry is the empty text left by the reset, so the loop stops before comparing it
    // with the one ahead of it. A longer or rewritten text in between would break the prefix
    // check.
    for (qsizetype i = 0; i + 2 < seen.size(); ++i)
        ASSERT_TRUE(seen[i + 1].startsWith(seen[i])) << "only appended, at " << i;
    EXPECT_EQ(seen[seen.size() - 2], answer) << "then cleared when stored";
}

// Stop is acted on at the next turn of the event loop however much is waiting in the channel.
TEST_F(ChatControllerTest, StopDuringAFloodEndsTheReplyAtOnce) {
    // The "!" comes after 3000 pieces, so finding it in the stored text would mean the whole flood
    // had been taken before the stop.
    QString steps;
    for (int i = 0; i < 3000; ++i)
        steps += QStringLiteral(R"({"chunk": "x"},)");
    start(QStringLiteral(R"({"turns": [{"steps": [%1 {"chunk": "!"}]}]})").arg(steps).toStdString());
    qint64 readings = 0;
    chat->setClock(std::make_shared<TestSupport::ReadingClock>(
        [&] { return Clock::TimePoint() + std::chrono::milliseconds(readings++); }));
    bool stopPosted = false;
    // The stop is posted from the first change that carries text. A zero timer runs it from the
    // event loop rather than inside the signal, so the batch being taken finishes first; the flag
    // keeps it to a single stop.
    QObject::connect(chat, &ChatController::answerTextChanged, chat, [&] {
        if (!stopPosted && !chat->answerText().isEmpty()) {
            stopPosted = true;
            QTimer::singleShot(0, chat, [&] { chat->stop(); });
        }
    });
    const Conversation conversation = make({}, QStringLiteral("Kept"));
    chat->send(QStringLiteral("Go"), conversation);
    awaitIdle();
    const QString stored = current(conversation.id).messages.last().content;
    EXPECT_FALSE(stored.endsWith(QLatin1Char('!')));
    // A piece is one character long, so the size of the stored text is the number of pieces taken.
    EXPECT_LT(stored.size(), 100) << "a batch is a few pieces; the stop came after the first";
}

namespace {

// A store of its own: the controller reaches conversations and failures only through it.
class RecordingStore : public ConversationStore {
public:
    std::optional<Conversation> conversation(const QUuid& id) const override {
        return held.contains(id) ? std::optional<Conversation>(held.value(id)) : std::nullopt;
    }
    // Replaces or adds the whole conversation, whereas modify changes only one that is already
    // held. The flag is ignored here.
    void update(Conversation c, bool) override {
        writes << QStringLiteral("update");
        held.insert(c.id, c);
    }
    bool modify(const QUuid& id, const std::function<void(Conversation&)>& change, bool) override {
        // An unknown id is refused before anything is recorded, so writes lists only changes that
        // took place.
        if (!held.contains(id))
            return false;
        writes << QStringLiteral("modify");
        change(held[id]);
        return true;
    }
    void reportError(const QString& sentence) override { errors << sentence; }

    QHash<QUuid, Conversation> held;
    QStringList writes;
    QStringList errors;
};

} // namespace

TEST_F(ChatControllerTest, AControllerOnAStoreOfItsOwnWritesAndReportsThere) {
    start(R"({"turns": [{"steps": [{"chunk": "Hello"}]}, {"steps": [{"chunk": "Greeting"}]},
                        {"steps": [{"chunk": "Half"}, {"error": "decode failed"}]}]})");
    RecordingStore store;
    // Shares the application's engine but not its list, so the application's own chat must stay
    // idle meanwhile. It is declared after the store and therefore destroyed before it.
    ChatController own(app->engine(), &store);
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = QStringLiteral("New Chat");
    // The conversation has to be held beforehand, because the reply and the title arrive through
    // modify, which refuses an unknown id.
    store.held.insert(c.id, c);

    own.send(QStringLiteral("Hi"), c);
    // Waiting for the title as well keeps the title request from still being on the engine, and
    // from being missing in writes, when the checks run.
    ASSERT_TRUE(spinUntil(
        [&] { return !own.isGenerating() && store.held[c.id].title == QStringLiteral("Greeting"); }));
    EXPECT_EQ(contents(store.held[c.id]),
              (QStringList{QStringLiteral("user:Hi"), QStringLiteral("assistant:Hello")}));
    EXPECT_EQ(store.writes, (QStringList{"update", "modify", "modify"})) << "prompt, reply, title";
    EXPECT_FALSE(app->conversation(c.id)) << "nothing reached the application's list";

    // The conversation now has the title "Greeting", so the remaining turn, which fails halfway,
    // goes to this reply.
    own.send(QStringLiteral("Again"), store.held[c.id]);
    ASSERT_TRUE(spinUntil([&] { return !own.isGenerating(); }));
    EXPECT_EQ(store.errors, QStringList{QStringLiteral("decode failed")});
    EXPECT_FALSE(app->lastError());
    EXPECT_EQ(contents(store.held[c.id]).last(), QStringLiteral("assistant:Half"));
}
