/*
 * Tests the compare window's controller on fake engines, where the test decides when a load or a
 * reply goes on, ends or fails. A test picks models for the two columns, starts a run of
 * loadSelection, completes the loads in order and then looks at states, warnings and the shared
 * log. The log holds loads and unloads in the order they happened, and most expectations about
 * order rest on it. Loads go one at a time, left before right, so the newest engine is the one to
 * complete. The memory figure is a fixture field that the controller asks for through a function,
 * so a test can change it between runs.
 */
#include "Engine/EngineValues.h"
#include "Hub/ModelStore.h"
#include "ViewModels/CompareController.h"
#include "ViewModels/ReplySource.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeCompareEngine.h"
#include "support/ModelFixtures.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using TestSupport::FakeCompareEngine;
using TestSupport::FakeCompareEngines;
using TestSupport::runTask;
using TestSupport::spinUntil;
using State = CompareController::ColumnState;

namespace {

// Installed model folders whose sizes differ by whole blocks, in a store of their own, and a
// controller on fake engines with a physical-memory figure the test sets.
class CompareControllerTest : public ::testing::Test {
protected:
    // Dividing 4096 by 3 leaves 1, so the three pads leave 1, 2 and 0; together with equal base
    // folders this gives sums of every remainder. The store is created after the folders and must
    // find all three.
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const QString repo = QStringLiteral("test/m%1").arg(i);
            TestSupport::makeModelFolder(root.filePath(QStringLiteral("Models")), repo);
            // Padding of i + 1 blocks, so sums of two sizes cover every remainder.
            TestSupport::writeFile(
                root.filePath(QStringLiteral("Models/") + repo + QStringLiteral("/pad.bin")),
                QByteArray(4096 * (i + 1), 'x'));
        }
        store = std::make_unique<ModelStore>(root.filePath(QStringLiteral("Models")), ModelStore::Revealer(),
                                             root.filePath(QStringLiteral("meta.json")));
        ASSERT_EQ(store->models().size(), 3);
        makeController();
    }

    void makeController() {
        // The memory function reads the field through this, so a later change to memory applies to
        // a controller that already exists. The fakes outlive a replaced controller, so their log
        // and engine count go on unless a test clears the log.
        controller =
            std::make_unique<CompareController>(CompareController::Environment{fakes.factory(), [this] {
                                                                                   return memory;
                                                                               }});
    }

    qint64 size(int i) const { return store->model(repo(i))->sizeBytes; }
    static QString repo(int i) { return QStringLiteral("test/m%1").arg(i); }

    // nullopt leaves a column without a model. Selecting alone loads nothing; that takes a run.
    void select(std::optional<int> left, std::optional<int> right) {
        controller->setSelection(0, left ? std::optional(repo(*left)) : std::nullopt);
        controller->setSelection(1, right ? std::optional(repo(*right)) : std::nullopt);
    }

    // A run of loadSelection whose loads the test completes; it has started when this returns.
    QCoro::Task<> startRun() { return controller->loadSelection(*store); }

    // Selects and loads a pair whose loads complete at once.
    void loadPair(int left, int right) {
        select(left, right);
        auto run = startRun();
        for (int side = 0; side < 2; ++side) {
            // A column that already holds its model is ready without a load, so either outcome
            // ends the wait. Completing a load in that case would touch an engine that is not
            // loading.
            ASSERT_TRUE(spinUntil([&] {
                return controller->state(side) == State::ready || (lastEngine() && lastEngine()->isLoading());
            }));
            if (controller->state(side) != State::ready)
                lastEngine()->completeLoad();
        }
        runTask(std::move(run));
        ASSERT_EQ(controller->state(0), State::ready);
        ASSERT_EQ(controller->state(1), State::ready);
    }

    // Before the first engine exists the index is -1, so callers that may run that early test the
    // result for null.
    std::shared_ptr<FakeCompareEngine> lastEngine() const { return fakes.engine(fakes.count() - 1); }
    // Null when the column has no engine.
    std::shared_ptr<FakeCompareEngine> fake(int side) const {
        return std::dynamic_pointer_cast<FakeCompareEngine>(controller->engine(side));
    }
    QStringList log() const { return *fakes.log; }

    // Members are destroyed in reverse order: the controller goes first, while the memory figure
    // and the fakes it uses still exist, and the folder goes last, after the store that reads it.
    QTemporaryDir root;
    std::unique_ptr<ModelStore> store;
    FakeCompareEngines fakes;
    // 64 GiB, far more than the small folders need, so the memory rule stays out of the way unless
    // a test lowers it.
    quint64 memory = quint64(64) << 30;
    std::unique_ptr<CompareController> controller;
};

TEST_F(CompareControllerTest, MemoryRuleAtItsBounds) {
    fakes.completeLoadsAtOnce = true;
    // Pairs (left, right) of the fixture's models with the combined size's remainder by 3, so the
    // bound can be put on the byte: 0.6 × 5q is exactly 3q in double, 0.75 × 4q exactly 3q.
    auto pairWithRemainder = [&](qint64 remainder) {
        // Both indices run over all models, so a pair may name the same model twice; its size then
        // counts twice. If no pair fits, the failure is recorded and a valid pair is still
        // returned, so the test can go on.
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                if ((size(a) + size(b)) % 3 == remainder)
                    return std::pair{a, b};
        ADD_FAILURE() << "no pair with remainder " << remainder;
        return std::pair{0, 0};
    };
    struct Case {
        const char* name;
        qint64 remainder; // of the combined size S by 3
        std::function<quint64(qint64 S)> memoryFor;
        std::optional<QString> warning;
        bool loads;
    };
    // With S = 30, memory of 50 puts S exactly on 0.6: no warning. With S = 31 and the same 50, S
    // is one byte over: a warning, but it loads. With S = 30, memory of 40 puts S exactly on 0.75,
    // which still loads with the warning. With S = 31 and 40, the pair is refused. Both bounds
    // thus belong to the milder side.
    const Case cases[] = {
        {"exactly 0.6 M", 0, [](qint64 s) { return quint64(s / 3 * 5); }, std::nullopt, true},
        {"0.6 M + 1 byte", 1, [](qint64 s) { return quint64((s - 1) / 3 * 5); },
         CompareController::tightSentence(), true},
        {"exactly 0.75 M", 0, [](qint64 s) { return quint64(s / 3 * 4); }, CompareController::tightSentence(),
         true},
        {"0.75 M + 1 byte", 1, [](qint64 s) { return quint64((s - 1) / 3 * 4); },
         CompareController::refusedSentence(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.log->clear();
        // A fresh controller has empty columns, so the log of a case holds only its own loads:
        // two, or none when the pair is refused.
        makeController();
        const auto [a, b] = pairWithRemainder(c.remainder);
        const qint64 combined = size(a) + size(b);
        memory = c.memoryFor(combined);
        const double bound = c.remainder == 0 ? double(combined) : double(combined - 1);
        // Guards the test itself: if rounding moved the product off the bound, the case would no
        // longer test the exact byte.
        ASSERT_TRUE(double(memory) * 0.6 == bound || double(memory) * 0.75 == bound)
            << "the case sits on a bound";
        select(a, b);
        runTask(startRun());
        EXPECT_EQ(controller->ramWarning(), c.warning);
        const State expected = c.loads ? State::ready : State::empty;
        EXPECT_EQ(controller->state(0), expected);
        EXPECT_EQ(controller->state(1), expected);
        EXPECT_EQ(log().size(), c.loads ? 2 : 0) << log().join(u',').toStdString();
    }

    // One model alone is held to the same rule, with the same sentence.
    fakes.log->clear();
    makeController();
    // Memory equal to the model's own size means it would take all of it, well over the 0.75
    // limit.
    memory = quint64(size(2));
    select(2, std::nullopt);
    runTask(startRun());
    EXPECT_EQ(controller->ramWarning(), CompareController::refusedSentence());
    EXPECT_EQ(controller->state(0), State::empty);
    EXPECT_TRUE(log().isEmpty());

    EXPECT_EQ(CompareController::refusedSentence(),
              QStringLiteral("These two models do not fit in memory together \u2014 pick smaller ones."));
#ifndef Q_OS_MACOS
    EXPECT_EQ(CompareController::tightSentence(),
              QStringLiteral("Both models together are a tight fit for this computer's memory."));
#endif
}

TEST_F(CompareControllerTest, RefusalChangesNothingAndTheSameModelLoadsNothing) {
    loadPair(0, 1);
    // Holding on to both engines lets the later checks compare identity, not just state: an engine
    // reloaded with the same model would also be ready.
    const auto left = controller->engine(0), right = controller->engine(1);
    const QUuid leftSession = controller->session(0).id;
    EXPECT_EQ(controller->session(0).modelID, repo(0));
    EXPECT_FALSE(controller->ramWarning());
    fakes.log->clear();

    // Running again with nothing changed loads nothing.
    runTask(startRun());
    EXPECT_TRUE(log().isEmpty());

    // A pair that does not fit: both columns stay as they were, whatever the pickers show.
    memory = quint64(size(2) + size(0)) / 2;
    select(2, 0);
    runTask(startRun());
    EXPECT_EQ(controller->ramWarning(), CompareController::refusedSentence());
    EXPECT_EQ(controller->state(0), State::ready);
    EXPECT_EQ(controller->state(1), State::ready);
    EXPECT_EQ(controller->engine(0), left);
    EXPECT_EQ(controller->engine(1), right);
    EXPECT_TRUE(log().isEmpty());

    // A new right model reloads the right column alone; the left keeps its engine and session.
    memory = quint64(64) << 30;
    // Only the right selection differs from what is loaded. The old engine is unloaded before the
    // new one loads, so the two do not occupy memory together.
    select(0, 2);
    auto run = startRun();
    ASSERT_TRUE(spinUntil([&] { return lastEngine() && lastEngine()->isLoading(); }));
    lastEngine()->completeLoad();
    runTask(std::move(run));
    EXPECT_EQ(log(), (QStringList{"unload test/m1", "load test/m2"}));
    EXPECT_EQ(controller->engine(0), left);
    EXPECT_EQ(controller->session(0).id, leftSession);
    EXPECT_EQ(controller->state(1), State::ready);
    EXPECT_FALSE(controller->ramWarning());
}

TEST_F(CompareControllerTest, FailuresEmptyTheirColumnOnly) {
    select(0, 1);
    auto run = startRun();
    // A count of 1 shows that the right column's load has not begun while the left one is under
    // way.
    ASSERT_TRUE(spinUntil([&] { return fakes.count() == 1 && lastEngine()->isLoading(); }));
    EXPECT_EQ(controller->state(0), State::loading);
    lastEngine()->failLoad(QStringLiteral("The weights are damaged."));
    // The failure on the left does not end the run: the right column gets its own engine, and the
    // left is already empty by then.
    ASSERT_TRUE(spinUntil([&] { return fakes.count() == 2 && lastEngine()->isLoading(); }));
    EXPECT_EQ(controller->state(0), State::empty);
    lastEngine()->completeLoad();
    runTask(std::move(run));
    const QString sentence =
        EngineError::loadFailed(repo(0), QStringLiteral("The weights are damaged.")).errorDescription();
    // The sentence of the failure takes the place of the memory warning and is still there after
    // the right column has loaded.
    EXPECT_EQ(controller->ramWarning(), sentence);
    EXPECT_EQ(controller->state(0), State::empty);
    EXPECT_FALSE(controller->engine(0));
    EXPECT_EQ(controller->state(1), State::ready);
    EXPECT_EQ(fakes.alive(), 1);

    // The failed column loads again at the next run, and a pair that fits clears the sentence.
    run = startRun();
    // One new engine makes three: the left is tried again with an engine of its own, and the
    // right, already loaded, is left alone.
    ASSERT_TRUE(spinUntil([&] { return fakes.count() == 3 && lastEngine()->isLoading(); }));
    lastEngine()->completeLoad();
    runTask(std::move(run));
    EXPECT_EQ(controller->state(0), State::ready);
    EXPECT_FALSE(controller->ramWarning());

    // A failed reload stops and unloads the old engine before the new load, and leaves none.
    fakes.log->clear();
    // The left column goes from m0 to m2. Since m0 is unloaded first, a failed load cannot fall
    // back to it, and the column ends up empty.
    select(2, 1);
    run = startRun();
    ASSERT_TRUE(spinUntil([&] { return fakes.count() == 4 && lastEngine()->isLoading(); }));
    lastEngine()->failLoad(QStringLiteral("gone"));
    runTask(std::move(run));
    EXPECT_EQ(log(), (QStringList{"unload test/m0", "load test/m2"}));
    EXPECT_EQ(controller->state(0), State::empty);
    EXPECT_FALSE(controller->engine(0));
    EXPECT_EQ(fakes.alive(), 1) << "only the right column's engine is left";

    // A session that cannot start empties the column the same way, with the engine unloaded.
    fakes.completeLoadsAtOnce = true;
    fakes.log->clear();
    // Wraps the usual factory so that its engines load but refuse to open a session. The first
    // call gives the factory, the second makes the engine.
    CompareController::Environment failing{
        [this] {
            auto engine = fakes.factory()();
            std::static_pointer_cast<FakeCompareEngine>(engine)->failSessionStart = true;
            return engine;
        },
        [this] {
            return memory;
        }};
    controller = std::make_unique<CompareController>(failing);
    select(0, std::nullopt);
    runTask(startRun());
    EXPECT_EQ(controller->state(0), State::empty);
    EXPECT_EQ(controller->ramWarning(), EngineError::noModelLoaded().errorDescription());
    // The load succeeded, so the engine has to be unloaded again when the session fails; otherwise
    // the model would stay in memory behind an empty column.
    EXPECT_EQ(log(), (QStringList{"load test/m0", "unload test/m0"}));
}

TEST_F(CompareControllerTest, EmptyingAndDeletedModels) {
    fakes.completeLoadsAtOnce = true;
    makeController();
    memory = quint64(size(0) + size(1)) * 3 / 2; // tight: S is 2/3 of M
    select(0, 1);
    runTask(startRun());
    ASSERT_EQ(controller->ramWarning(), CompareController::tightSentence());

    // A model deleted after it was chosen counts nothing and empties its column at the next run.
    store->deleteModel(repo(1));
    // Only m0 counts now. It is smaller than m1, so it takes less than a third of the memory, and
    // the warning goes without the selection having changed.
    runTask(startRun());
    EXPECT_EQ(controller->state(1), State::empty);
    EXPECT_FALSE(controller->engine(1));
    EXPECT_EQ(controller->state(0), State::ready);
    EXPECT_FALSE(controller->ramWarning());

    // No model in either column: no engine left, none alive, no warning.
    select(std::nullopt, std::nullopt);
    runTask(startRun());
    EXPECT_EQ(controller->state(0), State::empty);
    EXPECT_EQ(fakes.alive(), 0);
    // m0 appears with one load and one unload over three runs, so emptying the right column did
    // not reload the left.
    EXPECT_EQ(log(), (QStringList{"load test/m0", "load test/m1", "unload test/m1", "unload test/m0"}));
}

// Follows two replies side by side: one that ends well with statistics, one that fails in the
// middle. Then come a prompt that cannot start on one side, and one sent with the right column
// empty.
TEST_F(CompareControllerTest, BroadcastStreamsEachColumnOnItsOwn) {
    loadPair(0, 1);
    GenerationParams params;
    params.maxTokens = 64;
    controller->broadcast(QStringLiteral("  Hi \n"), params);
    EXPECT_TRUE(controller->generating(0));
    EXPECT_TRUE(controller->generating(1));
    auto left = fake(0), right = fake(1);
    ASSERT_TRUE(spinUntil([&] { return left->isReplying() && right->isReplying(); }));
    EXPECT_EQ(left->prompts, QStringList{"  Hi \n"}) << "the prompt goes as given";

    ReplySource* leftReply = controller->reply(0);
    QSignalSpy leftAnswers(leftReply, &ReplySource::answerTextChanged);
    QSignalSpy rightAnswers(controller->reply(1), &ReplySource::answerTextChanged);
    // The first piece could be the start of a tag and is held back. The second completes the tag,
    // brings the thinking, closes it and leaves "Hel" as the first answer text, so the left signal
    // fires once for the two pieces.
    left->sendToken(QStringLiteral("<thi"));
    left->sendToken(QStringLiteral("nk>plan</think>Hel"));
    ASSERT_TRUE(spinUntil([&] { return leftAnswers.size() == 1; }));
    EXPECT_EQ(rightAnswers.size(), 0) << "each column's bubble hears only its own reply";
    right->sendToken(QStringLiteral("Partial <th"));
    // A tag's possible start at the very end is text once the stream ends.
    left->sendToken(QStringLiteral("lo <"));
    // The rate shown after the reply is the engine's own figure, not one computed from the token
    // count, so any two values will do here.
    GenerationStats stats;
    stats.tokensPerSecond = 42.31;
    stats.generationTokenCount = 512;
    left->sendStats(stats);
    left->finishReply();
    right->failReply(QStringLiteral("The model stopped."));
    ASSERT_TRUE(spinUntil([&] { return !controller->generating(0) && !controller->generating(1); }));

    EXPECT_EQ(controller->output(0), QStringLiteral("Hello <"));
    EXPECT_EQ(controller->thinking(0), QStringLiteral("plan"));
    ASSERT_TRUE(controller->stats(0));
    EXPECT_EQ(controller->stats(0)->generationTokenCount, 512);
    // The "<th" held back as a possible tag is released as text when the stream fails, and the
    // error follows on a new line in italics.
    EXPECT_EQ(controller->output(1), QStringLiteral("Partial <th\n*The model stopped.*"));
    EXPECT_EQ(leftReply->answerText(), controller->output(0));
    EXPECT_EQ(leftReply->reasoningText(), QStringLiteral("plan"));
    EXPECT_FALSE(leftReply->isReasoning()) << "the compare window shows reasoning finished";
    EXPECT_DOUBLE_EQ(leftReply->liveTokensPerSecond(), 42.31);
    EXPECT_DOUBLE_EQ(controller->reply(1)->liveTokensPerSecond(), 0);
    EXPECT_FALSE(controller->stats(1)) << "a stream without statistics leaves none";

    // The next prompt clears the previous reply at once; one that cannot start says why in italics.
    right->failGenerate = true;
    controller->broadcast(QStringLiteral("Again"), params);
    EXPECT_TRUE(controller->output(0).isEmpty());
    EXPECT_TRUE(controller->thinking(0).isEmpty());
    EXPECT_FALSE(controller->stats(0));
    ASSERT_TRUE(spinUntil([&] { return !controller->generating(1); }));
    // The line feed before the italics is there even though no text came before it, unlike in the
    // failure above where it separates the two.
    EXPECT_EQ(controller->output(1),
              QStringLiteral("\n*") + EngineError::noModelLoaded().errorDescription() + u'*');
    ASSERT_TRUE(spinUntil([&] { return left->prompts.size() == 2 && left->isReplying(); }));
    left->finishReply();
    ASSERT_TRUE(spinUntil([&] { return !controller->generating(0); }));
    EXPECT_EQ(left->sessions.size(), 1) << "every prompt goes to the session opened at load";

    // With one engine only, only that column streams.
    select(0, std::nullopt);
    // The run removes the right engine but keeps the left one, so the left pointer taken earlier
    // still refers to the engine in use.
    runTask(startRun());
    controller->broadcast(QStringLiteral("Solo"), params);
    EXPECT_TRUE(controller->generating(0));
    EXPECT_FALSE(controller->generating(1));
    // The emptied column keeps the text of its last reply: a broadcast clears only a column it can
    // stream to.
    EXPECT_EQ(controller->output(1),
              QStringLiteral("\n*") + EngineError::noModelLoaded().errorDescription() + u'*');
    ASSERT_TRUE(spinUntil([&] { return left->isReplying(); }));
    left->finishReply();
    ASSERT_TRUE(spinUntil([&] { return !controller->generating(0); }));
}

// Sending needs both columns ready, a prompt with more than white space, and no reply running on
// either side. The steps build up to the allowed case and then take it away by streaming.
TEST_F(CompareControllerTest, CanSendTable) {
    EXPECT_FALSE(controller->canSend(QStringLiteral("hi"))) << "no column ready";
    fakes.completeLoadsAtOnce = true;
    makeController();
    select(0, std::nullopt);
    runTask(startRun());
    EXPECT_FALSE(controller->canSend(QStringLiteral("hi"))) << "only one column ready";
    select(0, 1);
    runTask(startRun());
    EXPECT_FALSE(controller->canSend(QStringLiteral("  \n\t"))) << "white space only";
    EXPECT_TRUE(controller->canSend(QStringLiteral(" hi ")));
    // No event loop turn is needed before the next check: broadcast marks the replies as running
    // before it returns, which blocks a second prompt at once.
    controller->broadcast(QStringLiteral("hi"), {});
    EXPECT_FALSE(controller->canSend(QStringLiteral("hi"))) << "replies streaming";
    ASSERT_TRUE(spinUntil([&] { return fake(0)->isReplying() && fake(1)->isReplying(); }));
    fake(0)->finishReply();
    ASSERT_TRUE(spinUntil([&] { return !controller->generating(0); }));
    EXPECT_FALSE(controller->canSend(QStringLiteral("hi"))) << "one reply still streaming";
    fake(1)->finishReply();
    ASSERT_TRUE(spinUntil([&] { return !controller->generating(1); }));
    EXPECT_TRUE(controller->canSend(QStringLiteral("hi")));
}

TEST_F(CompareControllerTest, TeardownStopsUnloadsAndCatchesLoadsStillUnderWay) {
    // With both replies streaming: each stops, then each engine unloads, left first.
    loadPair(0, 1);
    controller->broadcast(QStringLiteral("hi"), {});
    ASSERT_TRUE(spinUntil([&] { return fake(0)->isReplying() && fake(1)->isReplying(); }));
    fake(0)->sendToken(QStringLiteral("Part"));
    ASSERT_TRUE(spinUntil([&] { return controller->output(0) == QStringLiteral("Part"); }));
    // Drops the two loads from the log, so what follows shows only what teardown does.
    fakes.log->clear();
    runTask(controller->teardown());
    EXPECT_EQ(log(), (QStringList{"unload test/m0", "unload test/m1"}));
    EXPECT_EQ(controller->state(0), State::empty);
    EXPECT_EQ(controller->state(1), State::empty);
    EXPECT_FALSE(controller->engine(0));
    // teardown may return before the columns have seen their streams end, so the flags are waited
    // for, not checked directly.
    ASSERT_TRUE(spinUntil([&] { return !controller->generating(0) && !controller->generating(1); }));
    EXPECT_EQ(controller->output(0), QStringLiteral("Part")) << "a stopped reply keeps what arrived";
    EXPECT_EQ(fakes.alive(), 0);

    // Closing while the left model loads: what that load produces is unloaded and nothing more
    // loads, whether the controller is still there when the load ends or already gone.
    for (const bool keepController : {true, false}) {
        SCOPED_TRACE(keepController ? "controller kept" : "controller gone");
        makeController();
        fakes.log->clear();
        select(0, 1);
        auto run = startRun();
        ASSERT_TRUE(spinUntil([&] { return lastEngine()->isLoading(); }));
        // The test keeps its own reference to the engine, so it can complete the load even after
        // the controller is gone.
        auto loading = lastEngine();
        // teardown returns although the load is still open; waiting for it here would hang, since
        // the test completes it only afterwards.
        runTask(controller->teardown());
        EXPECT_EQ(controller->state(0), State::empty);
        if (!keepController)
            controller.reset();
        loading->completeLoad();
        // The run has to finish by itself in both cases, and it must not rely on the controller
        // after its load ends. m1 is missing from the log, so the right column was not started.
        runTask(std::move(run));
        EXPECT_EQ(log(), (QStringList{"load test/m0", "unload test/m0"}));
        EXPECT_EQ(loading->unloads, 1);
        if (keepController) {
            EXPECT_FALSE(controller->engine(0));
            EXPECT_EQ(controller->state(0), State::empty);
        }
        // The test's own reference would keep the engine alive and spoil the count.
        loading.reset();
        EXPECT_EQ(fakes.alive(), 0);
    }

    // After teardown a run loads nothing.
    makeController();
    // Teardown is final: a later run on the same controller does not load even though a pair is
    // selected.
    runTask(controller->teardown());
    fakes.log->clear();
    select(0, 1);
    runTask(startRun());
    EXPECT_TRUE(log().isEmpty());
}

// Three runs overlap while the first load is held open. When it ends, a waiting run reads the
// selection anew, so m1, chosen and replaced in the meantime, is skipped, and the last run finds
// m2 already loaded.
TEST_F(CompareControllerTest, OverlappingRunsLoadEachModelOnce) {
    controller->setSelection(0, repo(0));
    auto first = startRun();
    ASSERT_TRUE(spinUntil([&] { return fakes.count() == 1 && lastEngine()->isLoading(); }));
    controller->setSelection(0, repo(1));
    auto second = startRun();
    controller->setSelection(0, repo(2));
    auto third = startRun();
    // Gives the waiting runs a chance to start a load too early before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(fakes.count(), 1) << "a later run waits for the one under way";
    lastEngine()->completeLoad();
    // The waiting runs work from the selection as it now stands: only the newest model loads.
    ASSERT_TRUE(spinUntil([&] { return fakes.count() == 2 && lastEngine()->isLoading(); }));
    lastEngine()->completeLoad();
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(third));
    // m0 was no longer wanted when its load ended, yet it was loaded in full, so it has to be
    // unloaded before m2 loads.
    EXPECT_EQ(log(), (QStringList{"load test/m0", "unload test/m0", "load test/m2"}));
    EXPECT_EQ(controller->state(0), State::ready);
    EXPECT_EQ(controller->engine(0)->currentModel()->repoID, repo(2));
    EXPECT_EQ(fakes.alive(), 1);
}

} // namespace
