// The model chip and its switcher over the real application model, model store and engine, with
// scripted models installed on disk and the machine's memory figure injected.
#include "DesignSystem/OrvikTheme.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "Views/Chat/ModelChipView.h"
#include "Views/Chat/ModelSwitcherPopover.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/VerdictBadge.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using Verdict = MemoryAdvisor::Verdict;
using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

// Runs the model chip and its switcher against an application model that finds scripted models on
// disk. A test usually writes model folders with install, builds the application with start, then
// calls showChip and open to reach the switcher; models installed after start appear only after a
// rescan. Results are read from the engine state, the stored conversation and the chip's look.
// Loads are asynchronous and can be held at the gates "a" and "b", so the tests open a gate to let
// a load end and wait with spinUntil.
const QString kSmall = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
const QString kMid = QStringLiteral("mlx-community/Qwen3-4B-8bit");
const QString kBig = QStringLiteral("other/Huge-Model");

class ModelChipTest : public ::testing::Test {
protected:
    // Each test begins with an empty application directory, so models and conversations of an
    // earlier test cannot appear. Folders have to be installed after this point.
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        // Both gates are opened even when a test stopped halfway, because a load still held at one
        // would never end and the wait below would run out.
        orvik::scripted::openGate("a");
        orvik::scripted::openGate("b");
        if (app)
            spinUntil([&] { return !app->engineState().isLoading(); });
        // Gates are shared between tests; one left open would let the next test's load run
        // straight through.
        orvik::scripted::closeAllGates();
        // The window goes before the application model, since the chip inside it was handed a raw
        // pointer to that model.
        window.reset();
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    static QString modelsRoot() { return AppDirectory::path() + QStringLiteral("/Models"); }
    // A scripted model; `extraBytes` more on disk make it larger.
    static void install(const QString& repoID, const std::string& script = "{}", qint64 extraBytes = 0) {
        // The folder must exist before the extra file is written into it, so the scripted model is
        // made first.
        const QString folder = TestSupport::makeScriptedModelFolder(modelsRoot(), repoID, script);
        if (extraBytes > 0)
            TestSupport::writeFile(folder + QStringLiteral("/extra.bin"), QByteArray(extraBytes, 'x'));
    }

    void start() {
        AppModel::Environment env;
        // Credentials stay in memory, so the tests do not touch the system's own store.
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        // The hub points at the local machine, which keeps the tests off the real service.
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        // An hour between ticks is longer than a test lasts, so the periodic memory update does
        // not interfere.
        env.memoryTickInterval = std::chrono::hours(1);
        app = std::make_unique<AppModel>(env);
        // value() throws when nothing is selected, so a new application model must come up with a
        // conversation already selected.
        conversationID = app->selectedConversationID().value();
    }

    // The chip in a window, shown; memory as given (the machine's figure stays out of the tests).
    ModelChipView* showChip(quint64 memory) {
        window = std::make_unique<QWidget>();
        window->resize(500, 120);
        auto* row = new QHBoxLayout(window.get());
        auto* chip = new ModelChipView(app.get(), conversationID, window.get());
        chip->setPhysicalMemorySource([this, memory] { return memoryOverride.value_or(memory); });
        // With an alignment the layout gives the chip its preferred size instead of stretching it
        // over the window, which makes the later size checks meaningful.
        row->addWidget(chip, 0, Qt::AlignCenter);
        // ASSERT macros return without a value and cannot be used in a function that returns one,
        // hence EXPECT here and in open.
        EXPECT_TRUE(ViewTestKit::showAndWait(window.get()));
        return chip;
    }
    // Opens by a real click, and a click toggles, so the switcher must be closed beforehand. The
    // result can be null, which is why callers assert on it before use.
    ModelSwitcherPopover* open(ModelChipView* chip) {
        ViewTestKit::click(chip);
        EXPECT_TRUE(chip->showSwitcher());
        EXPECT_NE(chip->switcher(), nullptr);
        if (chip->switcher()) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(chip->switcher()));
        }
        return chip->switcher();
    }
    // The model must already be listed in the store, as the lookup is dereferenced without a
    // check.
    qint64 sizeOf(const QString& repoID) const { return app->store()->model(repoID)->sizeBytes; }
    // Returns a copy, so a value kept from before an action can be compared with the state after
    // it.
    Conversation current() const { return *app->conversation(conversationID); }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<QWidget> window;
    QUuid conversationID;
    std::optional<quint64> memoryOverride;
};

} // namespace

TEST_F(ModelChipTest, ChipFollowsTheEngineStateAndTheStore) {
    start();
    ModelChipView* chip = showChip(64ULL << 30);
    EXPECT_EQ(chip->look().text, QStringLiteral("No model"));
    EXPECT_TRUE(chip->toolTip().isEmpty());

    install(kSmall, R"({"load": {"wait": "a"}})");
    // The store does not notice the new folder on its own here; the rescan is what moves the chip
    // from "No model" to "Choose a model".
    app->store()->rescan();
    EXPECT_EQ(chip->look().text, QStringLiteral("Choose a model"));
    EXPECT_EQ(chip->look().indicator, ModelChipRules::Indicator::idleDot);

    auto load = app->loadModel(kSmall);
    // Checked without waiting, so the loading state must be set by the time loadModel returns. The
    // gate then holds it there.
    EXPECT_EQ(chip->look().indicator, ModelChipRules::Indicator::spinner);
    EXPECT_EQ(chip->look().text, QStringLiteral("Loading Qwen3-0.6B-4bit…"));
    EXPECT_EQ(chip->textFont(), OrvikTheme::caption());
    // Loading uses the caption font and ready the emphasised body font, so the height would jump
    // if it followed the text.
    const int loadingHeight = chip->height();

    orvik::scripted::openGate("a");
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isReady(); }));
    EXPECT_EQ(chip->look().indicator, ModelChipRules::Indicator::readyDot);
    EXPECT_EQ(chip->look().text, QStringLiteral("Qwen3-0.6B · 4bit"));
    EXPECT_EQ(chip->textFont(), OrvikTheme::bodyEmphasis());
    // Lets pending layout work finish before the chip is measured.
    QApplication::processEvents();
    EXPECT_EQ(chip->height(), loadingHeight) << "the chip keeps its height across states";
    EXPECT_GE(chip->width(), chip->sizeHint().width()) << "the title is not cut";
}

TEST_F(ModelChipTest, SwitcherRowsShowVerdictsAndTooLargeOnesTakeNoClicks) {
    install(kSmall);
    // The added bytes spread the sizes widely enough for one memory figure to give three different
    // verdicts.
    install(kMid, "{}", 256 * 1024);
    install(kBig, "{}", 8 * 1024 * 1024);
    start();
    // Memory such that the middle model takes 0.7 of it: the small one fits, the big one not.
    const quint64 memory = quint64(double(sizeOf(kMid)) / 0.7);
    ModelChipView* chip = showChip(memory);
    ModelSwitcherPopover* switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    EXPECT_EQ(switcher->width(), ModelSwitcherPopover::kWidth);
    // The switcher is a window of its own, so the two positions are compared in screen
    // coordinates.
    EXPECT_GE(switcher->geometry().top(), chip->mapToGlobal(QPoint(0, chip->height())).y()) << "opens below";

    QStringList order;
    for (ModelSwitcherRow* row : switcher->rows())
        order << row->repoID();
    QStringList expected;
    for (const LocalModel& m : app->store()->models())
        expected << m.repoID;
    EXPECT_EQ(order, expected) << "rows in the store's order";

    struct Case {
        QString repoID;
        Verdict verdict;
        bool enabled;
    };
    for (const Case& c : QList<Case>{
             {kSmall, Verdict::fits, true}, {kMid, Verdict::tight, true}, {kBig, Verdict::tooLarge, false}}) {
        ModelSwitcherRow* row = switcher->row(c.repoID);
        ASSERT_NE(row, nullptr) << c.repoID.toStdString();
        EXPECT_EQ(row->verdict(), c.verdict) << c.repoID.toStdString();
        EXPECT_TRUE(row->badge()->isVisible());
        EXPECT_EQ(row->badge()->verdict(), c.verdict);
        EXPECT_EQ(row->isEnabled(), c.enabled) << c.repoID.toStdString();
    }
    // Only the part before the first dot is compared, because the size behind it depends on the
    // files written.
    EXPECT_EQ(switcher->row(kSmall)->detailText().section(QStringLiteral(" · "), 0, 0),
              QStringLiteral("mlx-community"));
    EXPECT_FALSE(switcher->unloadSection()->isVisible()) << "nothing loaded";
    EXPECT_FALSE(switcher->emptyState()->isVisible());

    // The too-large row: a click does nothing and the switcher stays open.
    const Conversation before = current();
    ViewTestKit::click(switcher->row(kBig));
    // Gives a load or a close that was wrongly queued by the click a chance to show before the
    // checks.
    QApplication::processEvents();
    EXPECT_TRUE(chip->showSwitcher());
    EXPECT_TRUE(app->engineState().isUnloaded());
    EXPECT_EQ(current().modelID, before.modelID);
    // A direct call is refused the same way.
    switcher->pick(kBig);
    EXPECT_TRUE(chip->showSwitcher());
    EXPECT_TRUE(app->engineState().isUnloaded());

    // A model that finishes downloading while the switcher is open gains its row.
    install(QStringLiteral("late/Arrival"));
    app->store()->rescan();
    EXPECT_NE(switcher->row(QStringLiteral("late/Arrival")), nullptr);
}

TEST_F(ModelChipTest, APickRecordsTheModelWithoutTouchingThenLoadsIt) {
    // The gate keeps the load running, so the state between the pick and the ready model can be
    // examined.
    install(kSmall, R"({"load": {"wait": "a"}})");
    start();
    ModelChipView* chip = showChip(64ULL << 30);
    const QDateTime updatedAt = current().updatedAt;
    ModelSwitcherPopover* switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    ViewTestKit::click(switcher->row(kSmall));
    // Written before the load begins, with updatedAt unchanged, and the switcher closed at once.
    EXPECT_EQ(current().modelID, kSmall);
    EXPECT_EQ(current().updatedAt, updatedAt);
    EXPECT_FALSE(chip->showSwitcher());
    // The chip gives up its popover on closing, so the local pointer must not be used again until
    // open assigns a new one.
    EXPECT_EQ(chip->switcher(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isLoading(); }));
    EXPECT_EQ(chip->look().indicator, ModelChipRules::Indicator::spinner);

    // While it loads the row is current: check mark, enabled, a click does nothing.
    switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    ModelSwitcherRow* row = switcher->row(kSmall);
    EXPECT_TRUE(row->isCurrent());
    EXPECT_FALSE(row->badge()->isVisible());
    EXPECT_TRUE(switcher->unloadSection()->isVisible()) << "present while loading";
    ViewTestKit::click(row);
    EXPECT_TRUE(chip->showSwitcher()) << "the switcher stays open";

    orvik::scripted::openGate("a");
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isReady(); }));
    EXPECT_EQ(chip->look().text, QStringLiteral("Qwen3-0.6B · 4bit"));
    // The popover opened during the load is still the one asked, so its row must stay current when
    // loading turns into ready.
    EXPECT_TRUE(switcher->row(kSmall)->isCurrent());
    EXPECT_EQ(current().updatedAt, updatedAt);
}

TEST_F(ModelChipTest, TheCurrentModelStaysEnabledWhenTooLarge) {
    install(kSmall);
    install(kMid);
    start();
    // Waits for the load to finish, so the chip is built with the engine already holding the small
    // model.
    runTask(app->loadModel(kSmall));
    ModelChipView* chip = showChip(1); // every model is too large for one byte
    ModelSwitcherPopover* switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    // With one byte of memory both models are too large; being current is the only thing that
    // keeps this row enabled.
    EXPECT_TRUE(switcher->row(kSmall)->isEnabled());
    EXPECT_TRUE(switcher->row(kSmall)->isCurrent());
    EXPECT_FALSE(switcher->row(kMid)->isEnabled());
    EXPECT_EQ(switcher->row(kMid)->verdict(), Verdict::tooLarge);
}

// Two loads overlap, each with its own gate, so the test decides which ends first. The newer pick
// must win in the engine, the chip and the conversation alike.
TEST_F(ModelChipTest, TheLastPickWhileALoadRunsEndsLoadedAndShown) {
    install(kSmall, R"({"load": {"wait": "a"}})");
    install(kMid, R"({"load": {"wait": "b"}})");
    start();
    ModelChipView* chip = showChip(64ULL << 30);
    ModelSwitcherPopover* switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    ViewTestKit::click(switcher->row(kSmall));
    // The second pick must come while the first load is really running, otherwise nothing would
    // overlap.
    ASSERT_TRUE(spinUntil([&] { return app->engineState() == EngineState::loading(kSmall); }));

    switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    ASSERT_TRUE(switcher->row(kMid)->isEnabled());
    ViewTestKit::click(switcher->row(kMid));
    EXPECT_EQ(current().modelID, kMid);
    ASSERT_TRUE(spinUntil([&] { return app->engineState() == EngineState::loading(kMid); }));

    // The first load ends first; it must not take the chip back.
    orvik::scripted::openGate("a");
    // The engine state already names the second model, so it cannot tell when the first load ends.
    // The first model's lastUsed, empty until then, serves as the sign.
    ASSERT_TRUE(spinUntil([&] { return app->store()->model(kSmall)->lastUsed.has_value(); }))
        << "the first load has ended";
    EXPECT_EQ(app->engineState(), EngineState::loading(kMid));
    EXPECT_EQ(chip->look().text, QStringLiteral("Loading Qwen3-4B-8bit…"));
    orvik::scripted::openGate("b");
    ASSERT_TRUE(spinUntil([&] { return app->engineState() == EngineState::ready(kMid); }));
    ASSERT_TRUE(app->engine()->currentModel());
    // The engine is asked as well as the application state, since the two could disagree if the
    // earlier load finished late.
    EXPECT_EQ(app->engine()->currentModel()->repoID, kMid);
    EXPECT_EQ(chip->look().text, QStringLiteral("Qwen3-4B · 8bit"));
    EXPECT_EQ(current().modelID, kMid);
}

TEST_F(ModelChipTest, UnloadAndTheEmptyStore) {
    install(kSmall);
    start();
    runTask(app->loadModel(kSmall));
    ModelChipView* chip = showChip(64ULL << 30);
    ModelSwitcherPopover* switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    ASSERT_TRUE(switcher->unloadSection()->isVisible());
    ViewTestKit::click(switcher->unloadButton());
    EXPECT_FALSE(chip->showSwitcher());
    // The switcher closes at once, but the unload itself runs asynchronously and has to be waited
    // for.
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isUnloaded(); }));
    EXPECT_EQ(chip->look().text, QStringLiteral("Choose a model"));

    // The engine holds a model the store no longer lists: only the header and the empty state.
    runTask(app->loadModel(kSmall));
    // Deleting removes the model from the store only; the engine keeps what it has loaded and
    // stays ready.
    app->store()->deleteModel(kSmall);
    ASSERT_TRUE(app->store()->models().isEmpty());
    ASSERT_TRUE(app->engineState().isReady());
    // The store no longer supplies a label, so nothing is split off and "-4bit" stays in the name.
    EXPECT_EQ(chip->look().text, QStringLiteral("Qwen3-0.6B-4bit")) << "the short name alone";
    switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    EXPECT_TRUE(switcher->emptyState()->isVisible());
    EXPECT_FALSE(switcher->list()->isVisible());
    // A ready engine would normally offer Unload, but the empty store takes precedence and hides
    // the section.
    EXPECT_FALSE(switcher->unloadSection()->isVisible());
    EXPECT_TRUE(switcher->rows().isEmpty());
    ViewTestKit::click(switcher->openLibraryButton());
    EXPECT_EQ(app->route(), AppModel::DetailRoute::library);
    EXPECT_FALSE(chip->showSwitcher());
}

TEST_F(ModelChipTest, TheCommandOpensTheSwitcherOfAChipOnScreenOnly) {
    install(kSmall);
    start();
    ModelChipView* chip = showChip(64ULL << 30);
    // This chip has no parent and is never shown. The command is addressed to it directly, so only
    // being off screen can make it ignore the request.
    auto hidden = std::make_unique<ModelChipView>(app.get(), conversationID);
    Q_EMIT AppNotifications::shared().orvikOpenModelSwitcher(hidden.get());
    // The command names a window, and the chip inside it answers.
    Q_EMIT AppNotifications::shared().orvikOpenModelSwitcher(chip->window());
    // Unlike a click, the command does not toggle: repeating it must not close the switcher.
    Q_EMIT AppNotifications::shared().orvikOpenModelSwitcher(chip->window());
    EXPECT_TRUE(chip->showSwitcher()) << "a second command leaves it open";
    ASSERT_NE(chip->switcher(), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(chip->switcher()));
    EXPECT_FALSE(hidden->showSwitcher());

    // A click on the chip while it is open closes it, and the next one opens it again.
    ViewTestKit::click(chip);
    // Handles pending events first, so closing the popover and the click on the chip cannot
    // combine into opening it again unnoticed.
    QApplication::processEvents();
    EXPECT_FALSE(chip->showSwitcher());
    // The popover may outlive the click for a moment; waiting until it is gone means the next
    // click starts from a closed chip.
    ASSERT_TRUE(spinUntil([&] { return chip->switcher() == nullptr; }));
    ViewTestKit::click(chip);
    EXPECT_TRUE(chip->showSwitcher());
    // Closed by a click elsewhere, the chip learns of it.
    chip->switcher()->hide();
    EXPECT_FALSE(chip->showSwitcher());
}

// Twelve rows are more than the list may show at once, so its height stops at the limit and the
// rest is reached by scrolling.
TEST_F(ModelChipTest, ALongListScrollsInsideTheSwitcher) {
    for (int i = 0; i < 12; ++i)
        install(QStringLiteral("owner/model-%1").arg(i));
    start();
    ModelChipView* chip = showChip(64ULL << 30);
    ModelSwitcherPopover* switcher = open(chip);
    ASSERT_NE(switcher, nullptr);
    EXPECT_EQ(switcher->rows().size(), 12);
    EXPECT_EQ(switcher->list()->height(), ModelSwitcherPopover::kMaxListHeight);
    // A maximum above zero means the content is taller than the visible part, so there really is
    // something to scroll.
    EXPECT_GT(switcher->list()->verticalScrollBar()->maximum(), 0);
}
