#include "Engine/InferenceEngine.h"
#include "support/AsyncTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <orvik/prompt_cache.h>
#include <orvik/scripted_model.h>

using TestSupport::runTask;

namespace {

QCoro::Task<GenerationStats> statsOf(ChannelReceiver<GenerationEvent> stream) {
    GenerationStats stats;
    while (auto event = co_await stream.next())
        if (event->kind == GenerationEvent::Kind::Stats)
            stats = event->statistics;
    co_return stats;
}

Message message(Message::Role role, const QString& content) {
    Message m;
    m.id = QUuid::createUuid();
    m.role = role;
    m.content = content;
    return m;
}

// A scripted model whose prompt caches hold 1,000 bytes a token (a byte of the messages' texts),
// on an engine whose installed memory the test sets.
class EnginePromptCaches : public ::testing::Test {
protected:
    void load(const std::string& reply) {
        const QString dir = root.filePath(QStringLiteral("model"));
        orvik::scripted::writeFolder(
            dir.toStdString(), R"({"load": {"cacheBytesPerToken": 1000}, "turns": [{"steps": [{"chunk": ")" +
                                   reply + R"("}]}]})");
        LocalModel model;
        model.repoID = QStringLiteral("test/model");
        model.directory = dir;
        runTask(engine.load(model));
        ASSERT_TRUE(engine.state().isReady());
    }

    // One turn of `conversation`, as the chat does it: the stored messages, then the new one; the
    // reply is stored as given.
    GenerationStats turn(Conversation& conversation, const QString& prompt, const QString& stored) {
        engine.ensureSession(conversation);
        const GenerationStats stats = runTask(statsOf(engine.generate(prompt, GenerationParams())));
        conversation.messages.append(message(Message::Role::user, prompt));
        conversation.messages.append(message(Message::Role::assistant, stored));
        return stats;
    }

    static Conversation conversation() {
        Conversation c;
        c.id = QUuid::createUuid();
        return c;
    }

    QTemporaryDir root;
    quint64 physicalMemory = quint64(64) << 30;
    InferenceEngine engine{nullptr, Clock::system(), [this] {
                               return physicalMemory;
                           }};
};

TEST_F(EnginePromptCaches, ReturningToAConversationComputesOnlyTheNewMessage) {
    load("Answer");
    Conversation a = conversation(), b = conversation();
    EXPECT_EQ(turn(a, QStringLiteral("Hello A"), QStringLiteral("Answer")).cachedPromptTokenCount, 0);
    turn(b, QStringLiteral("Hi B"), QStringLiteral("Answer"));
    const GenerationStats back = turn(a, QStringLiteral("More"), QStringLiteral("Answer"));
    EXPECT_EQ(back.promptTokenCount, 7 + 6 + 4);
    EXPECT_EQ(back.cachedPromptTokenCount, 7 + 6);
    EXPECT_EQ(engine.cachedConversations(), (QList<QUuid>{a.id, b.id}));
}

// The runtime generated the raw reply; the chat stores it trimmed with its reasoning apart. The
// kept session's next turn renders the reply as stored, as a session rebuilt from the stored
// conversation does, and reuse stops where the generated and the stored form first differ.
TEST_F(EnginePromptCaches, TheNextTurnRendersTheReplyAsTheConversationStoresIt) {
    load("  <think>hm</think>Answer ");
    Conversation a = conversation();
    turn(a, QStringLiteral("Hello A"), QStringLiteral("Answer"));
    const auto cache = engine.promptCache(a.id);
    const GenerationStats kept = turn(a, QStringLiteral("More"), QStringLiteral("Answer"));
    EXPECT_EQ(kept.promptTokenCount, 7 + 6 + 4) << "the stored answer, not the 26 bytes generated";
    EXPECT_EQ(kept.cachedPromptTokenCount, 7);

    engine.startSession(a);
    const GenerationStats rebuilt =
        runTask(statsOf(engine.generate(QStringLiteral("Again"), GenerationParams())));
    EXPECT_EQ(rebuilt.promptTokenCount, 7 + 6 + 4 + 6 + 5);
    EXPECT_EQ(rebuilt.cachedPromptTokenCount, 7 + 6 + 4);
    EXPECT_EQ(engine.promptCache(a.id), cache) << "the conversation keeps its cache";
}

TEST_F(EnginePromptCaches, IdleCachesPastTheBudgetGoLeastRecentlyUsedFirst) {
    load("Answer");
    // Each conversation's cache holds 16,000 bytes after its turn; on 100,000 bytes of memory
    // idle caches may hold 25,000 together.
    physicalMemory = 100000;
    Conversation a = conversation(), b = conversation(), c = conversation();
    turn(a, QStringLiteral("0123456789"), QStringLiteral("Answer"));
    turn(b, QStringLiteral("0123456789"), QStringLiteral("Answer"));
    EXPECT_EQ(engine.cachedConversations(), (QList<QUuid>{b.id, a.id}));
    turn(c, QStringLiteral("0123456789"), QStringLiteral("Answer"));
    EXPECT_EQ(engine.cachedConversations(), (QList<QUuid>{c.id, b.id}));
    // Back to b: its cache kept, a's computed anew.
    EXPECT_EQ(turn(b, QStringLiteral("x"), QStringLiteral("Answer")).cachedPromptTokenCount, 16);
    EXPECT_EQ(turn(a, QStringLiteral("x"), QStringLiteral("Answer")).cachedPromptTokenCount, 0);
    EXPECT_EQ(engine.cachedConversations(), (QList<QUuid>{a.id, b.id}));

    // Too little memory for any idle cache: the current conversation's stays all the same.
    physicalMemory = 1000;
    turn(c, QStringLiteral("y"), QStringLiteral("Answer"));
    EXPECT_EQ(engine.cachedConversations(), (QList<QUuid>{c.id}));
    EXPECT_EQ(turn(c, QStringLiteral("z"), QStringLiteral("Answer")).cachedPromptTokenCount, 10 + 6 + 1 + 6);
}

// A deleted conversation does not come back: its cache goes at once, idle or current, and the
// others stay as they were.
TEST_F(EnginePromptCaches, AForgottenConversationsCacheGoesAtOnce) {
    load("Answer");
    Conversation a = conversation(), b = conversation(), c = conversation();
    turn(a, QStringLiteral("Hello A"), QStringLiteral("Answer"));
    turn(b, QStringLiteral("Hello B"), QStringLiteral("Answer"));
    turn(c, QStringLiteral("Hello C"), QStringLiteral("Answer"));
    const std::weak_ptr<orvik::PromptCache> idle = engine.promptCache(b.id);
    const std::weak_ptr<orvik::PromptCache> current = engine.promptCache(c.id);

    engine.forgetConversation(b.id);
    EXPECT_EQ(engine.cachedConversations(), (QList<QUuid>{c.id, a.id}));
    EXPECT_TRUE(idle.expired());

    engine.forgetConversation(c.id);
    EXPECT_EQ(engine.cachedConversations(), (QList<QUuid>{a.id}));
    EXPECT_TRUE(current.expired()) << "the session on it went too";
    EXPECT_FALSE(engine.contextUsage());
    EXPECT_EQ(turn(a, QStringLiteral("More"), QStringLiteral("Answer")).cachedPromptTokenCount, 7 + 6);
}

// Regenerate and edit-and-resend start a session from the conversation without the reply: what
// comes before the message sent again is not computed again.
TEST_F(EnginePromptCaches, RegenerateComputesOnlyFromTheLastMessageOn) {
    load("Answer");
    Conversation a = conversation();
    turn(a, QStringLiteral("First"), QStringLiteral("Answer"));
    turn(a, QStringLiteral("Second"), QStringLiteral("Answer"));
    a.messages.resize(2);
    engine.startSession(a);
    const GenerationStats again =
        runTask(statsOf(engine.generate(QStringLiteral("Second"), GenerationParams())));
    EXPECT_EQ(again.promptTokenCount, 5 + 6 + 6);
    EXPECT_EQ(again.cachedPromptTokenCount, 5 + 6 + 5) << "all but the last token, which gives the logits";
    engine.startSession(a);
    const GenerationStats edited =
        runTask(statsOf(engine.generate(QStringLiteral("Secret"), GenerationParams())));
    EXPECT_EQ(edited.cachedPromptTokenCount, 5 + 6 + 3) << "up to where the edit begins";
}

// A question asked once (Quick Chat) runs on a cache of its own: the caches of the conversations
// keep their places, so the next message of the main chat computes only itself.
TEST_F(EnginePromptCaches, ScratchQuestionsLeaveTheConversationsCachesInPlace) {
    load("Answer");
    physicalMemory = 100000; // idle caches may hold 25,000 bytes: one conversation's
    Conversation a = conversation(), b = conversation();
    turn(b, QStringLiteral("0123456789"), QStringLiteral("Answer"));
    turn(a, QStringLiteral("0123456789"), QStringLiteral("Answer"));
    for (const QString& question : {QStringLiteral("0123456789"), QStringLiteral("9876543210")}) {
        Conversation scratch = conversation();
        engine.startScratchSession(scratch);
        const GenerationStats asked = runTask(statsOf(engine.generate(question, GenerationParams())));
        EXPECT_EQ(asked.cachedPromptTokenCount, 0);
        EXPECT_FALSE(engine.cachedConversations().contains(scratch.id));
    }
    EXPECT_EQ(engine.cachedConversations(), (QList<QUuid>{a.id, b.id}));
    EXPECT_EQ(turn(a, QStringLiteral("x"), QStringLiteral("Answer")).cachedPromptTokenCount, 16);
    EXPECT_EQ(turn(b, QStringLiteral("x"), QStringLiteral("Answer")).cachedPromptTokenCount, 16);
}

TEST_F(EnginePromptCaches, UnloadingFreesEveryCache) {
    load("Answer");
    Conversation a = conversation(), b = conversation();
    turn(a, QStringLiteral("Hello"), QStringLiteral("Answer"));
    turn(b, QStringLiteral("Hello"), QStringLiteral("Answer"));
    const std::weak_ptr<orvik::PromptCache> first = engine.promptCache(a.id),
                                            second = engine.promptCache(b.id);
    ASSERT_FALSE(first.expired());
    ASSERT_FALSE(second.expired());
    runTask(engine.unload());
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second.expired());
    EXPECT_TRUE(engine.cachedConversations().isEmpty());
}

} // namespace
