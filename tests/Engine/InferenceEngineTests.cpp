#include "Engine/InferenceEngine.h"
#include "support/AsyncTestSupport.h"

#include <orvik/memory.h>
#include <orvik/model_fixtures.h>
#include <orvik/scripted_model.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

struct Collected {
    QString text;
    QList<GenerationEvent> events;
    std::optional<GenerationFinishReason> finished;
    std::optional<GenerationStats> stats;
    QString failure;
};

// Fills `out` as events arrive; `done` is set at the end.
QCoro::Task<> collectInto(ChannelReceiver<GenerationEvent> stream, Collected* out, bool* done) {
    try {
        while (auto event = co_await stream.next()) {
            out->events.append(*event);
            if (event->kind == GenerationEvent::Kind::Token)
                out->text += event->text;
            if (event->kind == GenerationEvent::Kind::Finished)
                out->finished = event->reason;
            if (event->kind == GenerationEvent::Kind::Stats)
                out->stats = event->statistics;
        }
    } catch (const std::exception& e) {
        out->failure = QString::fromUtf8(e.what());
    }
    *done = true;
}

QCoro::Task<Collected> collect(ChannelReceiver<GenerationEvent> stream) {
    Collected out;
    try {
        while (auto event = co_await stream.next()) {
            out.events.append(*event);
            switch (event->kind) {
            case GenerationEvent::Kind::Token:
                out.text += event->text;
                break;
            case GenerationEvent::Kind::Stats:
                out.stats = event->statistics;
                break;
            case GenerationEvent::Kind::Finished:
                out.finished = event->reason;
                break;
            }
        }
    } catch (const std::exception& e) {
        out.failure = QString::fromUtf8(e.what());
    }
    co_return out;
}

Conversation conversationWith(QList<Message> messages = {}) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = QStringLiteral("New Chat");
    c.messages = std::move(messages);
    c.createdAt = c.updatedAt = QDateTime::currentDateTimeUtc();
    return c;
}

class EngineTest : public ::testing::Test {
protected:
    void TearDown() override { orvik::scripted::closeAllGates(); }

    // A scripted model folder; extraConfig is merged into config.json by rewriting it.
    LocalModel scripted(const QString& name, const std::string& script, const QString& extraConfig = {}) {
        const QString dir = root.filePath(name);
        orvik::scripted::writeFolder(dir.toStdString(), script);
        if (!extraConfig.isEmpty()) {
            QFile config(dir + QStringLiteral("/config.json"));
            EXPECT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
            config.write((QStringLiteral("{\"model_type\": \"orvik_scripted\", ") + extraConfig + "}").toUtf8());
        }
        LocalModel model;
        model.repoID = QStringLiteral("test/") + name;
        model.directory = dir;
        return model;
    }

    void loadOk(const LocalModel& model) {
        runTask(engine.load(model));
        ASSERT_EQ(engine.state(), EngineState::ready(model.repoID));
    }

    QTemporaryDir root;
    InferenceEngine engine;
};

} // namespace

TEST_F(EngineTest, MissingConfigFailsAndLeavesTheEngineUnloaded) {
    auto good = scripted(QStringLiteral("good"), "{}", QStringLiteral("\"max_position_embeddings\": 2048"));
    loadOk(good);
    EXPECT_EQ(engine.contextWindow(), 2048);

    LocalModel broken;
    broken.repoID = QStringLiteral("test/broken");
    broken.directory = root.filePath(QStringLiteral("empty"));
    QDir().mkpath(broken.directory);
    try {
        runTask(engine.load(broken));
        FAIL() << "expected a failure";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::ModelDirectoryInvalid);
        EXPECT_EQ(e.errorDescription(),
                  QStringLiteral("The model folder is missing required files (config.json, weights, tokenizer): ") +
                      broken.directory);
    }
    EXPECT_EQ(engine.state(), EngineState::unloaded());
    EXPECT_FALSE(engine.currentModel());
    EXPECT_EQ(engine.contextWindow(), 2048) << "the folder check fails before the window is read";
}

TEST_F(EngineTest, LoadFailuresMapByTheirText) {
    struct Case {
        const char* error;
        std::optional<QString> architecture;
        EngineError::Kind kind;
        QString sentence;
    };
    const Case cases[] = {
        {"Out of MEMORY while reading", std::nullopt, EngineError::Kind::OutOfMemory,
         "Not enough memory to load test/m0. Try a smaller quantization (e.g. 4-bit) or a smaller model."},
        {"unsupported MODEL type: x (memory)", std::nullopt, EngineError::Kind::UnsupportedArchitecture,
         QString::fromUtf16(u"This model's architecture \u201Cunknown\u201D is not supported by the MLX engine yet.")},
        {"Unsupported model type: x", QStringLiteral("x"), EngineError::Kind::UnsupportedArchitecture,
         QString::fromUtf16(u"This model's architecture \u201Cx\u201D is not supported by the MLX engine yet.")},
        {"bad header in model.safetensors", std::nullopt, EngineError::Kind::LoadFailed,
         "Could not load test/m3: bad header in model.safetensors"},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto model = scripted(QStringLiteral("m%1").arg(i++),
                              std::string("{\"load\": {\"error\": \"") + c.error + "\"}}",
                              QStringLiteral("\"max_position_embeddings\": 777"));
        model.architecture = c.architecture;
        try {
            runTask(engine.load(model));
            ADD_FAILURE() << "expected a failure for " << c.error;
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.error;
            EXPECT_EQ(e.errorDescription(), c.sentence) << c.error;
        }
        EXPECT_EQ(engine.state(), EngineState::unloaded());
        EXPECT_EQ(engine.contextWindow(), 777) << "kept from the failed model's folder";
    }
}

TEST_F(EngineTest, SessionsAreRequiredAndKeptPerConversation) {
    auto model = scripted(QStringLiteral("s"), R"({"turns": [{"steps": [{"chunk": "ok"}]}]})");
    loadOk(model);
    EXPECT_EQ(engine.contextWindow(), 4096) << "no window named: the default";
    EXPECT_FALSE(engine.contextUsage());
    EXPECT_THROW(engine.generate(QStringLiteral("hi"), GenerationParams()), EngineError);
    EXPECT_EQ(engine.state(), EngineState::ready(model.repoID));

    Message m;
    m.id = QUuid::createUuid();
    m.content = QStringLiteral("1234567"); // 7 characters: 3
    auto conversation = conversationWith({m});
    engine.ensureSession(conversation);
    EXPECT_EQ(engine.contextUsage(), (std::pair<qint64, qint64>{3, 4096}));
    auto result = runTask(collect(engine.generate(QStringLiteral("hello"), GenerationParams())));
    EXPECT_EQ(result.text, QStringLiteral("ok"));
    // 3 + prompt "hello" (2) + reply "ok" (1)
    EXPECT_EQ(engine.contextUsage()->first, 6);

    conversation.messages.clear();
    engine.ensureSession(conversation);
    EXPECT_EQ(engine.contextUsage()->first, 6) << "same conversation: the session is kept";
    engine.ensureSession(conversationWith());
    EXPECT_EQ(engine.contextUsage()->first, 1) << "another conversation: a new session";
}

TEST_F(EngineTest, StreamsTokensStatsAndFinish) {
    auto model = scripted(QStringLiteral("g"), R"({"turns": [
        {"steps": [{"chunk": "Hel"}, {"chunk": "lo"}],
         "completion": {"promptTokenCount": 5, "generationTokenCount": 4, "promptTime": 0.25,
                        "generateTime": 2, "stopReason": "length"}},
        {"steps": [], "completion": {"promptTokenCount": 1, "generationTokenCount": 3, "promptTime": 0.5,
                        "generateTime": 0, "stopReason": "stop"}},
        {"steps": [{"chunk": "x"}], "completion": false}]})");
    loadOk(model);
    engine.startSession(conversationWith());

    auto stream = engine.generate(QStringLiteral("hi"), GenerationParams());
    EXPECT_EQ(engine.state(), EngineState::generating(model.repoID));
    auto first = runTask(collect(std::move(stream)));
    ASSERT_EQ(first.events.size(), 4);
    EXPECT_EQ(first.text, QStringLiteral("Hello"));
    EXPECT_EQ(first.events[2].kind, GenerationEvent::Kind::Stats);
    ASSERT_TRUE(first.stats);
    EXPECT_DOUBLE_EQ(first.stats->tokensPerSecond, 2.0);
    EXPECT_EQ(first.stats->promptTokenCount, 5);
    EXPECT_EQ(first.stats->generationTokenCount, 4);
    EXPECT_GE(first.stats->peakMemoryBytes, 0);
    EXPECT_EQ(first.finished, GenerationFinishReason::Length);
    EXPECT_TRUE(spinUntil([&] { return engine.state() == EngineState::ready(model.repoID); }));

    auto second = runTask(collect(engine.generate(QStringLiteral("again"), GenerationParams())));
    ASSERT_TRUE(second.stats);
    EXPECT_DOUBLE_EQ(second.stats->timeToFirstToken, 0.5) << "no text before the summary: the prompt time";
    EXPECT_EQ(second.stats->tokensPerSecond, 0.0) << "a zero generation time gives a finite rate";
    EXPECT_EQ(second.finished, GenerationFinishReason::Stop);

    auto third = runTask(collect(engine.generate(QStringLiteral("more"), GenerationParams())));
    EXPECT_EQ(third.text, QStringLiteral("x"));
    EXPECT_FALSE(third.stats);
    EXPECT_EQ(third.finished, GenerationFinishReason::Cancelled) << "an end without a summary";
}

TEST_F(EngineTest, StopBeforeTheFirstChunkAndMidReply) {
    auto model = scripted(QStringLiteral("stop"), R"({"turns": [
        {"steps": [{"wait": "never"}, {"chunk": "late"}]},
        {"steps": [{"chunk": "part"}, {"wait": "never"}, {"chunk": "late"}]}]})");
    loadOk(model);
    engine.startSession(conversationWith());
    const qint64 before = engine.contextUsage()->first;

    Collected early;
    bool earlyDone = false;
    auto a = collectInto(engine.generate(QStringLiteral("abc"), GenerationParams()), &early, &earlyDone);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    runTask(engine.stopGeneration());
    ASSERT_TRUE(spinUntil([&] { return earlyDone; }));
    EXPECT_TRUE(early.text.isEmpty());
    ASSERT_EQ(early.events.size(), 1) << "only finished";
    EXPECT_EQ(early.finished, GenerationFinishReason::Cancelled);
    EXPECT_EQ(engine.contextUsage()->first, before + 1 + 1) << "prompt and the empty reply cost 1 each";
    EXPECT_EQ(engine.state(), EngineState::ready(model.repoID));

    Collected mid;
    bool midDone = false;
    auto b = collectInto(engine.generate(QStringLiteral("x"), GenerationParams()), &mid, &midDone);
    ASSERT_TRUE(spinUntil([&] { return mid.text == QStringLiteral("part"); }));
    runTask(engine.stopGeneration());
    ASSERT_TRUE(spinUntil([&] { return midDone; }));
    EXPECT_EQ(mid.text, QStringLiteral("part"));
    EXPECT_EQ(mid.finished, GenerationFinishReason::Cancelled);
    EXPECT_FALSE(mid.stats);
}

TEST_F(EngineTest, RuntimeFailureEndsTheStreamWithItsOwnText) {
    auto model = scripted(QStringLiteral("fail"),
                          R"({"turns": [{"steps": [{"chunk": "so far"}, {"error": "decode failed"}]}]})");
    loadOk(model);
    engine.startSession(conversationWith());
    const qint64 before = engine.contextUsage()->first;
    auto result = runTask(collect(engine.generate(QStringLiteral("q"), GenerationParams())));
    EXPECT_EQ(result.text, QStringLiteral("so far"));
    EXPECT_EQ(result.failure, QStringLiteral("decode failed"));
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(engine.contextUsage()->first, before + 1) << "the failed reply is not counted";
    EXPECT_TRUE(spinUntil([&] { return engine.state() == EngineState::ready(model.repoID); }));
}

TEST_F(EngineTest, RepliesRunOneAfterAnotherAndALoadStopsThemAll) {
    auto model = scripted(QStringLiteral("queue"), R"({"turns": [
        {"steps": [{"chunk": "A1"}, {"wait": "first"}, {"chunk": "A2"}]},
        {"steps": [{"chunk": "B"}, {"wait": "never"}]}]})");
    loadOk(model);
    engine.startSession(conversationWith());
    Collected a, b;
    bool aDone = false, bDone = false;
    auto ta = collectInto(engine.generate(QStringLiteral("1"), GenerationParams()), &a, &aDone);
    auto tb = collectInto(engine.generate(QStringLiteral("2"), GenerationParams()), &b, &bDone);
    ASSERT_TRUE(spinUntil([&] { return a.text == QStringLiteral("A1"); }));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(b.text.isEmpty()) << "the second reply waits for the first";
    orvik::scripted::openGate("first");
    ASSERT_TRUE(spinUntil([&] { return aDone && b.text == QStringLiteral("B"); }));
    EXPECT_EQ(a.text, QStringLiteral("A1A2"));
    EXPECT_EQ(engine.state(), EngineState::generating(model.repoID)) << "the second reply still runs";

    // Loading another model stops the running reply first, whichever handle is current.
    auto other = scripted(QStringLiteral("other"), "{}");
    runTask(engine.load(other));
    ASSERT_TRUE(spinUntil([&] { return bDone; }));
    EXPECT_EQ(b.finished, GenerationFinishReason::Cancelled);
    EXPECT_EQ(engine.state(), EngineState::ready(other.repoID));
}

TEST_F(EngineTest, ACancelledConsumerStopsTheReply) {
    auto model = scripted(QStringLiteral("consumer"),
                          R"({"turns": [{"steps": [{"chunk": "a"}, {"wait": "never"}]}, {"steps": [{"chunk": "next"}]}]})");
    loadOk(model);
    engine.startSession(conversationWith());
    {
        auto stream = engine.generate(QStringLiteral("q"), GenerationParams());
        auto first = [&]() -> QCoro::Task<bool> { co_return (co_await stream.next()).has_value(); };
        EXPECT_TRUE(runTask(first()));
    } // dropping the stream cancels it
    ASSERT_TRUE(spinUntil([&] { return engine.state() == EngineState::ready(model.repoID); }));
    auto next = runTask(collect(engine.generate(QStringLiteral("again"), GenerationParams())));
    EXPECT_EQ(next.text, QStringLiteral("next"));
}

TEST(EngineWithARealModel, LoadsStreamsAndUnloadsBackToTheMemoryBaseline) {
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("tiny"));
    orvik::fixtures::writeTinyModel(dir.toStdString(), "llama", 3);
    LocalModel model;
    model.repoID = QStringLiteral("tiny/llama");
    model.directory = dir;

    orvik::memory::clearCache();
    const size_t baseline = orvik::memory::activeMemory();
    InferenceEngine engine;
    runTask(engine.load(model));
    ASSERT_EQ(engine.state(), EngineState::ready(model.repoID));
    EXPECT_GT(orvik::memory::activeMemory(), baseline);

    engine.startSession(conversationWith());
    GenerationParams params;
    params.temperature = 0;
    params.maxTokens = 8;
    auto result = runTask(collect(engine.generate(QStringLiteral("Hello"), params)));
    EXPECT_TRUE(result.failure.isEmpty()) << result.failure.toStdString();
    ASSERT_TRUE(result.stats);
    EXPECT_GT(result.stats->promptTokenCount, 0);
    EXPECT_LE(result.stats->generationTokenCount, 8);
    EXPECT_TRUE(result.finished == GenerationFinishReason::Length || result.finished == GenerationFinishReason::Stop);

    runTask(engine.unload());
    EXPECT_EQ(engine.state(), EngineState::unloaded());
    EXPECT_FALSE(engine.currentModel());
    EXPECT_EQ(orvik::memory::activeMemory(), baseline);
}
