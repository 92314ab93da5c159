/*
 * Drives an InferenceEngine through loading, sessions, streamed replies, stopping and unloading.
 * Most tests write a scripted model folder whose JSON dictates the chunks, delays, gates and
 * errors of each turn; a few use tiny real models where memory, tokenizing or file errors matter.
 * The usual order is load, then start a session, then generate, and a coroutine gathers the events
 * of the returned stream into a Collected. Where a reply has to be watched while it runs, the test
 * spins the event loop until a condition holds. Scripted turns are used up in order, one for each
 * reply that reaches the model.
 */
#include "Engine/ChatSession.h"
#include "Engine/InferenceEngine.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeRepo.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <orvik/memory.h>
#include <orvik/model_fixtures.h>
#include <orvik/scripted_model.h>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

// What one stream delivered. An empty `finished` or `stats` means that the event never came, which
// several tests check; `failure` holds the text of the exception that ended the stream, and stays
// empty if there was none.
struct Collected {
    QString text;
    QList<GenerationEvent> events;
    std::optional<GenerationFinishReason> finished;
    std::optional<GenerationStats> stats;
    QString failure;
};

// Fills `out` as events arrive; `done` is set at the end.
QCoro::Task<> collectInto(ChannelReceiver<GenerationEvent> stream, Collected* out, bool* done) {
    // A failed reply throws out of next(). Catching it here means `done` is set for failures as
    // well, so a test spinning on it is released. Both pointers are written while the reply runs
    // and must outlive the stream.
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

// Returns only once the stream has ended, so it suits replies that end by themselves. For a reply
// held at a gate use collectInto, which shows the partial result.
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

// Each call makes a new id, so two calls give two different conversations to ensureSession, even
// with the same messages.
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
    // Gates are opened by name through a free function, not on one model, and two tests use the
    // name "first". Closing them here keeps a gate opened by one test from letting the other's
    // reply run on.
    void TearDown() override { orvik::scripted::closeAllGates(); }

    // A scripted model folder; extraConfig is merged into config.json by rewriting it.
    LocalModel scripted(const QString& name, const std::string& script, const QString& extraConfig = {}) {
        const QString dir = root.filePath(name);
        orvik::scripted::writeFolder(dir.toStdString(), script);
        // The rewritten file holds only model_type and extraConfig, so extraConfig has to be bare
        // JSON members without the outer braces, such as "max_position_embeddings": 2048.
        if (!extraConfig.isEmpty()) {
            QFile config(dir + QStringLiteral("/config.json"));
            // EXPECT and not ASSERT, since a fatal assertion needs a function returning void.
            EXPECT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
            config.write(
                (QStringLiteral("{\"model_type\": \"orvik_scripted\", ") + extraConfig + "}").toUtf8());
        }
        LocalModel model;
        model.repoID = QStringLiteral("test/") + name;
        model.directory = dir;
        return model;
    }

    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void loadOk(const LocalModel& model) {
        runTask(engine.load(model));
        ASSERT_EQ(engine.state(), EngineState::ready(model.repoID));
    }

    // Declared before the engine, so it is destroyed after it: the model folders outlive the
    // engine that loaded from them.
    QTemporaryDir root;
    InferenceEngine engine;
};

} // namespace

TEST_F(EngineTest, MissingConfigFailsAndLeavesTheEngineUnloaded) {
    auto good = scripted(QStringLiteral("good"), "{}", QStringLiteral("\"max_position_embeddings\": 2048"));
    // Loading a good model first shows that the failed load below also drops the model that was
    // there, and gives the window a value other than the default of 4096.
    loadOk(good);
    EXPECT_EQ(engine.contextWindow(), 2048);

    LocalModel broken;
    broken.repoID = QStringLiteral("test/broken");
    broken.directory = root.filePath(QStringLiteral("empty"));
    // The folder exists but is empty, so it is the missing files that fail the load, not a missing
    // path.
    QDir().mkpath(broken.directory);
    try {
        runTask(engine.load(broken));
        FAIL() << "expected a failure";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::ModelDirectoryInvalid);
        EXPECT_EQ(
            e.errorDescription(),
            QStringLiteral("The model folder is missing required files (config.json, weights, tokenizer): ") +
                broken.directory);
    }
    EXPECT_EQ(engine.state(), EngineState::unloaded());
    EXPECT_FALSE(engine.currentModel());
    EXPECT_EQ(engine.contextWindow(), 2048) << "the folder check fails before the window is read";
}

// The runtime's text mentions both an unsupported type and memory, so an engine that searched the
// message for words would report the wrong kind. The kind has to come from the type of the
// failure, and the text is passed on unchanged.
TEST_F(EngineTest, ARuntimeFailureWhoseTextNamesAnotherKindIsStillALoadFailure) {
    auto model = scripted(QStringLiteral("m"),
                          R"js({"load": {"error": "Unsupported model type: x (out of memory)"}})js",
                          QStringLiteral("\"max_position_embeddings\": 777"));
    model.architecture = QStringLiteral("x");
    try {
        runTask(engine.load(model));
        ADD_FAILURE() << "expected a failure";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::LoadFailed);
        EXPECT_EQ(e.errorDescription(), "Could not load test/m: Unsupported model type: x (out of memory)");
    }
    EXPECT_EQ(engine.state(), EngineState::unloaded());
    EXPECT_EQ(engine.contextWindow(), 777) << "kept from the failed model's folder";
}

// Real model folders, each broken in one way; the engine tells the kinds apart by the runtime's types.
TEST_F(EngineTest, LoadFailuresMapByTheRuntimesKindOfFailure) {
    // Replaces a file's content with what `change` makes of it. The file is closed between reading
    // and writing because an open QFile cannot be opened again in another mode.
    auto rewrite = [](const QString& path, const std::function<QByteArray(QByteArray)>& change) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray changed = change(file.readAll());
        file.close();
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(changed);
    };
    struct Case {
        QString name;
        std::function<void(const QString& dir)> breakIt;
        EngineError::Kind kind;
        QString sentenceStart;
    };
    const Case cases[] = {
        {QStringLiteral("unknown-tokenizer"),
         [&](const QString& dir) {
             // Both spacings are replaced, so the edit works whether or not the JSON was written
             // with a space after the colon.
             rewrite(dir + "/tokenizer.json", [](QByteArray text) {
                 return text.replace("\"type\":\"BPE\"", "\"type\":\"Foo\"")
                     .replace("\"type\": \"BPE\"", "\"type\": \"Foo\"");
             });
         },
         EngineError::Kind::LoadFailed,
         QStringLiteral("Could not load test/unknown-tokenizer: tokenizer.json: unsupported model type")},
        {QStringLiteral("truncated"),
         [&](const QString& dir) {
             // Half of the weights are cut off, and the new name puts the word "memory" into the
             // error text: the failure still has to count as LoadFailed, not as OutOfMemory.
             ASSERT_TRUE(QFile::rename(dir + "/model.safetensors", dir + "/memory.safetensors"));
             QFile weights(dir + "/memory.safetensors");
             ASSERT_TRUE(weights.resize(weights.size() / 2));
         },
         EngineError::Kind::LoadFailed, QStringLiteral("Could not load test/truncated: memory.safetensors")},
        {QStringLiteral("unsupported"),
         [&](const QString& dir) {
             // Only config.json says falcon, while the LocalModel below says llama. The expected
             // sentence names llama, so the architecture shown to the user is the model's own
             // field, not the one read from the folder.
             rewrite(dir + "/config.json",
                     [](QByteArray text) { return text.replace("\"llama\"", "\"falcon\""); });
         },
         EngineError::Kind::UnsupportedArchitecture,
         QString::fromUtf16(u"This model's architecture \u201Cllama\u201D is not supported")},
    };
    for (const auto& c : cases) {
        const QString dir = root.filePath(c.name);
        // Each case starts from a complete model in a folder of its own, so one breakage cannot
        // carry over into the next.
        orvik::fixtures::writeTinyModel(dir.toStdString(), "llama", 3);
        c.breakIt(dir);
        LocalModel model;
        model.repoID = QStringLiteral("test/") + c.name;
        model.directory = dir;
        model.architecture = QStringLiteral("llama");
        try {
            runTask(engine.load(model));
            ADD_FAILURE() << "expected a failure for " << c.name.toStdString();
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name.toStdString();
            // Only the start is compared, since what follows in a load failure is the runtime's
            // own wording.
            EXPECT_TRUE(e.errorDescription().startsWith(c.sentenceStart))
                << e.errorDescription().toStdString();
        }
        EXPECT_EQ(engine.state(), EngineState::unloaded());
    }

    // The weights outgrow the memory there is.
    const QString dir = root.filePath(QStringLiteral("big"));
    orvik::fixtures::writeTinyModel(dir.toStdString(), "llama", 3);
    LocalModel model;
    model.repoID = QStringLiteral("test/big");
    model.directory = dir;
    // The limit is set relative to what is in use now, leaving 1,024 bytes of room, so the result
    // does not depend on what earlier tests still hold.
    orvik::memory::setMemoryLimitForTesting(orvik::memory::activeMemory() + 1024);
    try {
        runTask(engine.load(model));
        ADD_FAILURE() << "expected running out of memory";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::OutOfMemory);
        EXPECT_EQ(e.errorDescription(), "Not enough memory to load test/big. Try a smaller quantization "
                                        "(e.g. 4-bit) or a smaller model.");
    }
    // The limit belongs to the process and not to this engine, so it is reset before later tests
    // load real models.
    orvik::memory::setMemoryLimitForTesting(0);
}

TEST_F(EngineTest, SessionsAreRequiredAndKeptPerConversation) {
    auto model = scripted(QStringLiteral("s"), R"({"turns": [{"steps": [{"chunk": "ok"}]}]})");
    loadOk(model);
    EXPECT_EQ(engine.contextWindow(), 4096) << "no window named: the default";
    EXPECT_FALSE(engine.contextUsage());
    // Without a session generate() throws at the call itself instead of returning a stream that
    // fails, and the engine stays ready.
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

    // Emptying the messages makes a rebuilt session visible: it would count 1, where the kept one
    // still counts 6.
    conversation.messages.clear();
    engine.ensureSession(conversation);
    EXPECT_EQ(engine.contextUsage()->first, 6) << "same conversation: the session is kept";
    engine.ensureSession(conversationWith());
    // An empty conversation counts 1 and not 0, which is why other tests read the usage before
    // they generate and compare with that.
    EXPECT_EQ(engine.contextUsage()->first, 1) << "another conversation: a new session";
}

TEST_F(EngineTest, StreamsTokensStatsAndFinish) {
    // The first turn has a full summary, the second a summary but no text and a generation time of
    // 0, and the third text but no summary. Together they cover how the engine fills in the
    // statistics and the finish reason.
    auto model = scripted(QStringLiteral("g"), R"({"turns": [
        {"steps": [{"allocate": 4194304}, {"delay": 0.1}, {"chunk": "Hel"}, {"chunk": "lo"}],
         "completion": {"promptTokenCount": 5, "generationTokenCount": 4, "promptTime": 5,
                        "generateTime": 2, "stopReason": "length"}},
        {"steps": [], "completion": {"promptTokenCount": 1, "generationTokenCount": 3, "promptTime": 0.5,
                        "generateTime": 0, "stopReason": "stop"}},
        {"steps": [{"chunk": "x"}], "completion": false}]})");
    loadOk(model);
    engine.startSession(conversationWith());

    auto stream = engine.generate(QStringLiteral("hi"), GenerationParams());
    // The state changes within generate() itself, before anything has read from the stream.
    EXPECT_EQ(engine.state(), EngineState::generating(model.repoID));
    auto first = runTask(collect(std::move(stream)));
    // Two tokens, then the statistics, then the finish: the statistics come before the event that
    // closes the reply.
    ASSERT_EQ(first.events.size(), 4);
    EXPECT_EQ(first.text, QStringLiteral("Hello"));
    EXPECT_EQ(first.events[2].kind, GenerationEvent::Kind::Stats);
    ASSERT_TRUE(first.stats);
    // 4 tokens in 2 seconds.
    EXPECT_DOUBLE_EQ(first.stats->tokensPerSecond, 2.0);
    EXPECT_EQ(first.stats->promptTokenCount, 5);
    EXPECT_EQ(first.stats->generationTokenCount, 4);
    EXPECT_GE(first.stats->peakMemoryBytes, 4194304) << "the turn's allocation";
    // The scripted delay of 0.1 s comes before the first chunk, and the scripted prompt time is 5
    // s. A value between the two can only have been measured.
    EXPECT_GE(first.stats->timeToFirstToken, 0.1);
    EXPECT_LT(first.stats->timeToFirstToken, 5)
        << "measured up to the first text, not the runtime's prompt time";
    EXPECT_EQ(first.finished, GenerationFinishReason::Length);
    // The stream may end slightly before the engine is ready again, so the state is waited for and
    // not read at once.
    EXPECT_TRUE(spinUntil([&] { return engine.state() == EngineState::ready(model.repoID); }));

    auto second = runTask(collect(engine.generate(QStringLiteral("again"), GenerationParams())));
    ASSERT_TRUE(second.stats);
    EXPECT_DOUBLE_EQ(second.stats->timeToFirstToken, 0.5) << "no text before the summary: the prompt time";
    EXPECT_LT(second.stats->peakMemoryBytes, first.stats->peakMemoryBytes)
        << "the peak is reset for each reply";
    // 3 tokens in 0 seconds would be an infinite rate if divided as it stands.
    EXPECT_EQ(second.stats->tokensPerSecond, 0.0) << "a zero generation time gives a finite rate";
    EXPECT_EQ(second.finished, GenerationFinishReason::Stop);

    auto third = runTask(collect(engine.generate(QStringLiteral("more"), GenerationParams())));
    EXPECT_EQ(third.text, QStringLiteral("x"));
    EXPECT_FALSE(third.stats);
    EXPECT_EQ(third.finished, GenerationFinishReason::Cancelled) << "an end without a summary";
}

// Covers a stop while the reply is still silent and one after some text. No test opens the gate
// "never", so "late" cannot arrive and only the stop can end either reply.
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
    // Lets the event loop turn a few times so that the reply can get under way before it is
    // stopped.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    runTask(engine.stopGeneration());
    ASSERT_TRUE(spinUntil([&] { return earlyDone; }));
    EXPECT_TRUE(early.text.isEmpty());
    ASSERT_EQ(early.events.size(), 1) << "only finished";
    EXPECT_EQ(early.finished, GenerationFinishReason::Cancelled);
    // From 1 for the empty conversation to 3: "abc" costs 1 and the empty reply costs 1.
    EXPECT_EQ(engine.contextUsage()->first, before + 1 + 1) << "prompt and the empty reply cost 1 each";
    EXPECT_EQ(engine.state(), EngineState::ready(model.repoID));

    Collected mid;
    bool midDone = false;
    // The stopped reply has used up the first scripted turn, so this one plays the second.
    auto b = collectInto(engine.generate(QStringLiteral("x"), GenerationParams()), &mid, &midDone);
    // Waiting for the text makes sure that the stop falls in the middle of the reply.
    ASSERT_TRUE(spinUntil([&] { return mid.text == QStringLiteral("part"); }));
    runTask(engine.stopGeneration());
    ASSERT_TRUE(spinUntil([&] { return midDone; }));
    EXPECT_EQ(mid.text, QStringLiteral("part"));
    EXPECT_EQ(mid.finished, GenerationFinishReason::Cancelled);
    // A stopped reply has no summary from the runtime, so it ends without statistics.
    EXPECT_FALSE(mid.stats);
}

TEST_F(EngineTest, RuntimeFailureEndsTheStreamWithItsOwnText) {
    auto model = scripted(QStringLiteral("fail"),
                          R"({"turns": [{"steps": [{"chunk": "so far"}, {"error": "decode failed"}]}]})");
    loadOk(model);
    engine.startSession(conversationWith());
    const qint64 before = engine.contextUsage()->first;
    // The chunk before the error is still delivered; the error then reaches the reader as an
    // exception out of the stream, which collect() turns into `failure`.
    auto result = runTask(collect(engine.generate(QStringLiteral("q"), GenerationParams())));
    EXPECT_EQ(result.text, QStringLiteral("so far"));
    EXPECT_EQ(result.failure, QStringLiteral("decode failed"));
    // A reader has to handle both endings: a failed stream throws and brings no finish event,
    // while a stopped one finishes as cancelled.
    EXPECT_FALSE(result.finished);
    // Only the prompt "q" is added, at 1; "so far" would have added 2.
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
    // Both replies are requested before either has produced text, so the second has to queue.
    auto ta = collectInto(engine.generate(QStringLiteral("1"), GenerationParams()), &a, &aDone);
    auto tb = collectInto(engine.generate(QStringLiteral("2"), GenerationParams()), &b, &bDone);
    ASSERT_TRUE(spinUntil([&] { return a.text == QStringLiteral("A1"); }));
    // Gives the second reply time to show text if it were wrongly running beside the first.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(b.text.isEmpty()) << "the second reply waits for the first";
    orvik::scripted::openGate("first");
    // Opening the gate lets the first reply finish, and only then does "B" appear, with the second
    // reply now held at its own gate.
    ASSERT_TRUE(spinUntil([&] { return aDone && b.text == QStringLiteral("B"); }));
    EXPECT_EQ(a.text, QStringLiteral("A1A2"));
    EXPECT_EQ(engine.state(), EngineState::generating(model.repoID)) << "the second reply still runs";

    // Loading another model stops the running reply first, whichever handle is current.
    auto other = scripted(QStringLiteral("other"), "{}");
    // The second reply waits at a gate that stays closed, so this load can finish only if it
    // cancels that reply first.
    runTask(engine.load(other));
    ASSERT_TRUE(spinUntil([&] { return bDone; }));
    EXPECT_EQ(b.finished, GenerationFinishReason::Cancelled);
    EXPECT_EQ(engine.state(), EngineState::ready(other.repoID));
}

TEST_F(EngineTest, ACancelledConsumerStopsTheReply) {
    auto model = scripted(
        QStringLiteral("consumer"),
        R"({"turns": [{"steps": [{"chunk": "a"}, {"wait": "never"}]}, {"steps": [{"chunk": "next"}]}]})");
    loadOk(model);
    engine.startSession(conversationWith());
    {
        // The inner scope ends the receiver's life while the reply is still held at its gate.
        auto stream = engine.generate(QStringLiteral("q"), GenerationParams());
        // The lambda is named so that its captures live as long as the coroutine it starts; the
        // coroutine reaches `stream` through them after it is suspended.
        auto first = [&]() -> QCoro::Task<bool> {
            co_return (co_await stream.next()).has_value();
        };
        EXPECT_TRUE(runTask(first()));
    } // dropping the stream cancels it
    // The gate stays closed, so the engine can become ready again only because the dropped stream
    // stopped the reply.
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

    // The cache is cleared before the baseline is read, and the baseline is read before the engine
    // exists, because the last check asks for exactly the same number of bytes.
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
    // Either ending is right: the model may produce its end token within the 8 tokens or run into
    // the limit.
    EXPECT_TRUE(result.finished == GenerationFinishReason::Length ||
                result.finished == GenerationFinishReason::Stop);

    runTask(engine.unload());
    EXPECT_EQ(engine.state(), EngineState::unloaded());
    EXPECT_FALSE(engine.currentModel());
    // Exact equality: weights or a conversation's cache still held after the unload would keep the
    // figure above the baseline.
    EXPECT_EQ(orvik::memory::activeMemory(), baseline);
}

// A prompt that leaves no room for a reply in the model's context window fails at once with a
// sentence naming both counts, and nothing of it is computed.
TEST(EngineWithARealModel, APromptLongerThanTheContextWindowFailsAtOnce) {
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("tiny"));
    orvik::fixtures::writeTinyModel(dir.toStdString(), "llama", 3);
    QFile config(dir + QStringLiteral("/config.json"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    // The config is read, changed and written back, not replaced, because a real model needs its
    // other fields to load.
    QJsonObject object = QJsonDocument::fromJson(config.readAll()).object();
    config.close();
    object.insert(QStringLiteral("max_position_embeddings"), 48);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(QJsonDocument(object).toJson());
    config.close();
    LocalModel model;
    model.repoID = QStringLiteral("tiny/llama");
    model.directory = dir;
    InferenceEngine engine;
    runTask(engine.load(model));
    ASSERT_EQ(engine.state(), EngineState::ready(model.repoID));
    ASSERT_EQ(engine.contextWindow(), 48);

    const Conversation conversation = conversationWith();
    engine.startSession(conversation);
    GenerationParams params;
    params.temperature = 0;
    params.maxTokens = 4;
    // With the line before it the prompt has 423 characters. To fit into 48 tokens, a token would
    // have to cover almost 9 characters on average.
    const QString attachment = QStringLiteral("[notes.txt]\n") + QString(400, QLatin1Char('x'));
    auto result = runTask(collect(engine.generate(QStringLiteral("Summarise:\n") + attachment, params)));
    EXPECT_TRUE(result.failure.contains(QStringLiteral("context window holds 48 tokens")))
        << result.failure.toStdString();
    // The pattern allows commas because the count may be written with thousands separators; they
    // are removed below, since toLongLong() would fail on them and return 0.
    const QRegularExpression promptCount(QStringLiteral("The prompt is ([0-9,]+) tokens long"));
    const QRegularExpressionMatch match = promptCount.match(result.failure);
    ASSERT_TRUE(match.hasMatch()) << result.failure.toStdString();
    // A prompt of exactly 48 tokens fails too, since it fills the window and leaves no room for a
    // reply.
    EXPECT_GE(match.captured(1).remove(QLatin1Char(',')).toLongLong(), 48);
    EXPECT_FALSE(result.stats);
    EXPECT_TRUE(result.text.isEmpty());
    // The conversation has its cache even though the prompt was refused; it is the token count of
    // 0 that shows nothing was computed.
    ASSERT_NE(engine.promptCache(conversation.id), nullptr);
    EXPECT_EQ(engine.promptCache(conversation.id)->tokenCount(), 0) << "nothing computed for it";

    // A short prompt still fits and is answered.
    auto next = runTask(collect(engine.generate(QStringLiteral("Hi"), params)));
    // The same session is used again, so a refused prompt must not spoil the conversation for the
    // next one.
    EXPECT_TRUE(next.failure.isEmpty()) << next.failure.toStdString();
    EXPECT_TRUE(next.stats);
    runTask(engine.unload());
}

TEST_F(EngineTest, StoppingAReplyQueuedBehindAnotherEndsItAtOnce) {
    auto model = scripted(QStringLiteral("queued"), R"({"turns": [
        {"steps": [{"chunk": "a"}, {"wait": "first"}]}, {"steps": [{"chunk": "b"}]}]})");
    loadOk(model);
    engine.startSession(conversationWith());
    // Each reply gets its own token, so one can be stopped without touching the other.
    CancellationToken firstStop, secondStop;
    Collected first, second;
    bool firstDone = false, secondDone = false;
    auto a =
        collectInto(engine.generate(QStringLiteral("1"), GenerationParams(), firstStop), &first, &firstDone);
    auto b = collectInto(engine.generate(QStringLiteral("2"), GenerationParams(), secondStop), &second,
                         &secondDone);
    ASSERT_TRUE(spinUntil([&] { return first.text == QStringLiteral("a"); }));
    // At this point the first reply holds the engine at its gate and the second has not started.
    secondStop.cancel();
    ASSERT_TRUE(spinUntil([&] { return secondDone; })) << "without waiting for the running reply";
    EXPECT_FALSE(firstDone);
    EXPECT_TRUE(second.text.isEmpty());
    EXPECT_EQ(second.finished, GenerationFinishReason::Cancelled);
    EXPECT_TRUE(engine.state().isGenerating()) << "the first reply still runs";

    orvik::scripted::openGate("first");
    ASSERT_TRUE(spinUntil([&] { return firstDone; }));
    // The first reply ends normally: cancelling the second did not reach it.
    EXPECT_EQ(first.finished, GenerationFinishReason::Stop);
    EXPECT_EQ(engine.state(), EngineState::ready(model.repoID));
}

TEST_F(EngineTest, DestroyingTheEngineStopsAndJoinsARunningReply) {
    // Held by pointer so that the engine can be destroyed in the middle of the test, while the
    // reply still runs.
    auto owned = std::make_unique<InferenceEngine>();
    auto model =
        scripted(QStringLiteral("joined"), R"({"turns": [{"steps": [{"chunk": "a"}, {"wait": "never"}]}]})");
    runTask(owned->load(model));
    owned->startSession(conversationWith());
    // The count is kept for all sessions in the process, so the test compares with its value
    // before the reply and not with 0.
    const int before = ChatSession::runningTurnThreads();
    Collected reply;
    bool done = false;
    auto consuming = collectInto(owned->generate(QStringLiteral("q"), GenerationParams()), &reply, &done);
    ASSERT_TRUE(spinUntil([&] { return reply.text == QStringLiteral("a"); }));
    EXPECT_EQ(ChatSession::runningTurnThreads(), before + 1) << "the reply's compute thread";
    owned.reset();
    EXPECT_EQ(ChatSession::runningTurnThreads(), before) << "joined before the engine is gone";
    // The receiver outlives the engine, and its reader still gets a proper end: the cancelled
    // finish arrives after the engine is gone.
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(reply.finished, GenerationFinishReason::Cancelled);
}

// The time to the first token is read on the clock the engine is given: once when the reply
// starts and once at its first piece, which this clock puts 1.5 s apart.
TEST(EngineClock, TimeToFirstTokenIsReadOnTheEnginesClock) {
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("m"));
    orvik::scripted::writeFolder(dir.toStdString(), R"({"turns": [{"steps": [{"chunk": "a"}, {"chunk": "b"}],
        "completion": {"promptTime": 9, "generateTime": 1}}]})");
    // Counts the clock's readings. It is shared with the clock's function, so the test can check
    // the total afterwards, and atomic, so readings may come from any thread.
    auto readings = std::make_shared<std::atomic<int>>(0);
    const auto clock = std::make_shared<TestSupport::ReadingClock>([readings] {
        const Clock::TimePoint origin{std::chrono::seconds(100)};
        // fetch_add returns the count before adding, so the first reading gives 100 s and each
        // later one 101.5 s.
        return readings->fetch_add(1) == 0 ? origin : origin + std::chrono::milliseconds(1500);
    });
    InferenceEngine engine(nullptr, clock);
    LocalModel model;
    model.repoID = QStringLiteral("test/m");
    model.directory = dir;
    runTask(engine.load(model));
    engine.startSession(conversationWith());
    const Collected reply = runTask(collect(engine.generate(QStringLiteral("hi"), GenerationParams())));
    ASSERT_TRUE(reply.stats);
    // 101.5 - 100 = 1.5, and not the scripted prompt time of 9.
    EXPECT_DOUBLE_EQ(reply.stats->timeToFirstToken, 1.5);
    // Loading, starting the session and the second chunk must not read this clock: an earlier
    // reading would use up the origin and make the difference 0.
    EXPECT_EQ(readings->load(), 2);
}

// Weights that overflow in use end the reply with the runtime's sentence, not a stream of one
// token until the limit; the engine is ready for the next reply.
TEST(EngineWithARealModel, OutputThatOverflowsEndsTheReplyWithASentence) {
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("overflowing"));
    orvik::fixtures::writeOverflowingTinyModel(dir.toStdString(), "qwen3");
    LocalModel model;
    model.repoID = QStringLiteral("tiny/overflowing");
    model.directory = dir;
    InferenceEngine engine;
    runTask(engine.load(model));
    ASSERT_EQ(engine.state(), EngineState::ready(model.repoID));

    engine.startSession(conversationWith());
    GenerationParams params;
    // An upper bound for the reply: if the overflow went unnoticed, the stream could run on to 64
    // tokens.
    params.maxTokens = 64;
    auto result = runTask(collect(engine.generate(QStringLiteral("Hello"), params)));
    EXPECT_TRUE(result.failure.contains(QStringLiteral("no longer a number")))
        << result.failure.toStdString();
    // The failure has to come before any text, so the user never sees output made from overflowed
    // values.
    EXPECT_TRUE(result.text.isEmpty()) << result.text.toStdString();
    // The reply ends by an exception, so there is no finish event, as with any other runtime
    // failure.
    EXPECT_FALSE(result.finished);
    EXPECT_TRUE(spinUntil([&] { return engine.state() == EngineState::ready(model.repoID); }));
    runTask(engine.unload());
}
