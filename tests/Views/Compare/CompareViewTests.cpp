/*
 * Drives the compare view through its pickers and prompt row, over fake engines whose loads and
 * replies the test can complete, fail or hold back. A choice in a picker makes the controller load
 * an engine for that side; once both sides are ready a prompt goes to both, and what each engine
 * sends shows up in its own column and header. These steps finish in later turns of the event
 * loop, so the tests wait for a state before they check or go on. Two further tests call the
 * view's rule functions directly.
 */
#include "DesignSystem/OrvikTheme.h"
#include "Hub/ModelStore.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/CompareController.h"
#include "Views/Chat/AssistantBubble.h"
#include "Views/Chat/ThinkingDisclosure.h"
#include "Views/Compare/CompareColumnHeader.h"
#include "Views/Compare/CompareColumnView.h"
#include "Views/Compare/ComparePromptRow.h"
#include "Views/Compare/CompareView.h"
#include "Views/Compare/CompareViewRules.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Shared/CircleButton.h"
#include "Views/Shared/Picker.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Spinner.h"
#include "Views/ViewsFixture.h"
#include "support/FakeCompareEngine.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QComboBox>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <clocale>
#include <gtest/gtest.h>

using State = CompareController::ColumnState;
using TestSupport::FakeCompareEngine;
using TestSupport::FakeCompareEngines;

namespace {

// The reply's reasoning is on show in the column.
bool showsReasoning(const CompareColumnView* column) {
    // A column may have no disclosure yet or a hidden one, and both count as no reasoning.
    // isHidden() looks at the widget's own flag, so it works in a window that is not on screen.
    return column->disclosure() && !column->disclosure()->isHidden();
}

QString repo(int i) {
    return QStringLiteral("test/model-%1").arg(i);
}

// The compare view over an application model with installed models and fake engines.
class CompareViewTest : public ::testing::Test {
protected:
    // The models are installed before the view is made, so the pickers list them from the start.
    void SetUp() override {
        app = ViewsFixture::makeApp();
        for (int i = 0; i < 2; ++i)
            install(i);
        makeView(true);
    }
    // Loads end at once, or when the test completes them.
    void makeView(bool loadsAtOnce) {
        // The old view goes first. Assigning over it would build the new one while the old one and
        // its controller were still alive on the same fakes.
        view.reset();
        fakes.completeLoadsAtOnce = loadsAtOnce;
        // A fixed 64 GiB, so the outcome does not depend on the machine running the tests. The
        // shift needs a 64-bit operand, as 64 << 30 does not fit an int.
        view = std::make_unique<CompareView>(app.get(), CompareController::Environment{fakes.factory(), [] {
                                                                                           return quint64(64)
                                                                                                  << 30;
                                                                                       }});
        view->resize(1100, 700);
    }
    void TearDown() override {
        // The view holds a plain pointer to the application, so it has to be destroyed before it.
        view.reset();
        app.reset();
    }

    void install(int i) {
        // The store learns of a model by scanning its folder, so the folder has to exist before
        // the rescan.
        TestSupport::makeModelFolder(app->store()->modelsRoot(), repo(i));
        app->store()->rescan();
    }

    CompareController* controller() const { return view->controller(); }
    Picker* picker(int side) const { return view->header(side)->picker(); }
    QStringList menuTexts(int side) const {
        QStringList texts;
        for (int i = 0; i < picker(side)->menu()->count(); ++i)
            texts << picker(side)->menu()->itemText(i);
        return texts;
    }
    // The user chooses a row of a picker, as the menu reports a choice.
    void choose(int side, int row) { picker(side)->menu()->setCurrentIndex(row); }
    std::shared_ptr<FakeCompareEngine> fake(int side) const {
        // Null when the side has no engine, so tests call this only after the column has become
        // ready.
        return std::dynamic_pointer_cast<FakeCompareEngine>(controller()->engine(side));
    }
    // Both columns chosen and ready.
    void loadBoth() {
        // Row 0 is "Choose…", so rows 1 and 2 are the first two models and the columns get
        // different ones.
        choose(0, 1);
        choose(1, 2);
        ASSERT_TRUE(ViewTestKit::waitFor([&] {
            return controller()->state(0) == State::ready && controller()->state(1) == State::ready;
        }));
    }
    // Both replies have reached their engines (they start one turn after the broadcast).
    void waitForReplies() {
        ASSERT_TRUE(ViewTestKit::waitFor([&] { return fake(0)->isReplying() && fake(1)->isReplying(); }));
    }
    void finishBoth() {
        for (int side = 0; side < 2; ++side)
            fake(side)->finishReply();
        // A finished reply reaches the controller through the event loop. Until then it still
        // counts as generating and a new prompt could not be sent.
        ASSERT_TRUE(ViewTestKit::waitFor(
            [&] { return !controller()->generating(0) && !controller()->generating(1); }));
    }
    void typePrompt(const QString& text) { view->promptRow()->field()->setPlainText(text); }

    std::unique_ptr<AppModel> app;
    FakeCompareEngines fakes;
    std::unique_ptr<CompareView> view;
};

TEST_F(CompareViewTest, PickersRefillFromTheStoreWithoutChoosing) {
    // Set up before the refill, so it would record a selection made by filling the pickers.
    QSignalSpy selections(controller(), &CompareController::selectionChanged);
    const QStringList initial = {QStringLiteral("Choose\u2026"), QStringLiteral("model-0"),
                                 QStringLiteral("model-1")};
    EXPECT_EQ(menuTexts(0), initial);
    EXPECT_EQ(menuTexts(1), initial);
    EXPECT_EQ(picker(0)->current(), 0);

    // A model installed meanwhile is listed; neither picker moves and nothing loads.
    install(2);
    // Three models and the "Choose…" row.
    EXPECT_EQ(menuTexts(0).size(), 4);
    EXPECT_EQ(picker(0)->current(), 0);
    EXPECT_EQ(selections.size(), 0);

    choose(1, 2);
    // Read from the controller and not assumed to be model-1, because the order of the rows is the
    // store's.
    const QString chosen = *controller()->selection(1);
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return controller()->state(1) == State::ready; }));
    EXPECT_EQ(fakes.count(), 1);

    // Another refill keeps the chosen model on its row, wherever the store now lists it, and
    // starts no second load.
    app->store()->markUsed(repo(2));
    install(3);
    ASSERT_TRUE(menuTexts(1).contains(shortModelName(chosen)));
    EXPECT_EQ(view->header(1)->rows()[picker(1)->current()].repoID, chosen);
    EXPECT_EQ(picker(0)->current(), 0);
    // Loads start later from the event loop, so an unwanted second one gets 50 ms to show up
    // before the count is compared.
    QTest::qWait(50);
    EXPECT_EQ(fakes.count(), 1);
    EXPECT_EQ(controller()->selection(1), chosen);
    EXPECT_EQ(controller()->selection(0), std::nullopt);

    // The chosen model deleted in the library: the picker still names it; nothing changes until
    // the user picks again.
    app->store()->deleteModel(chosen);
    EXPECT_EQ(picker(1)->menu()->currentText(), shortModelName(chosen));
    EXPECT_EQ(controller()->state(1), State::ready);
    EXPECT_EQ(fakes.count(), 1);

    // "Choose…" empties the column and releases its engine.
    choose(1, 0);
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return controller()->state(1) == State::empty; }));
    EXPECT_EQ(controller()->engine(1), nullptr);
    // count() covers every engine made so far and does not fall; alive() drops to 0 only when
    // nothing holds the engine any more.
    EXPECT_EQ(fakes.alive(), 0);
}

TEST_F(CompareViewTest, StatusMarksFollowTheColumn) {
    // Replaces the view from SetUp, whose loads end at once, so that the loading state lasts long
    // enough to be seen.
    makeView(false);
    view->show();
    CompareColumnHeader* left = view->header(0);
    auto marks = [&] {
        // isVisible() is true only inside a shown window, which is why the test shows the view
        // first.
        return std::pair{left->spinner()->isVisible(), left->readyDot()->isVisible()};
    };
    EXPECT_EQ(marks(), std::pair(false, false));

    choose(0, 1);
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return fakes.count() == 1 && fakes.engine(0)->isLoading(); }));
    EXPECT_EQ(marks(), std::pair(true, false)) << "loading";
    fakes.engine(0)->completeLoad();
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return controller()->state(0) == State::ready; }));
    EXPECT_EQ(marks(), std::pair(false, true)) << "ready";

    // A failed load: no mark, and its sentence on the warning line.
    choose(0, 2);
    // Engines are numbered in the order they were made, not by side: this is the second one, made
    // for the same left column.
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return fakes.count() == 2 && fakes.engine(1)->isLoading(); }));
    fakes.engine(1)->failLoad(QStringLiteral("disk on fire"));
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return controller()->state(0) == State::empty; }));
    EXPECT_EQ(marks(), std::pair(false, false)) << "failed";
    ASSERT_TRUE(view->warningLabel()->isVisible());
    // The failure sentence travels in the controller's ramWarning(), the text the warning line
    // shows.
    EXPECT_EQ(view->warningLabel()->text(), *controller()->ramWarning());
}

TEST(CompareViewRules, StatsTextInTheCLocale) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The C library's number format is switched as well as Qt's, so neither can bring in a decimal
    // comma. The call returns null where this locale is not installed; then nothing was changed
    // and only Qt's locale is put to the test.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    struct Case {
        GenerationStats stats;
        const char* text;
    };
    // The first value is the time to the first token, the second the speed and the fourth the
    // token count. One decimal is kept with rounding, so 9.96 gives 10.0 and 0.05 gives 0.1, and
    // 1234567 gets no group separators.
    const Case cases[] = {
        {{0.84, 42.31, 0, 512, 0, 0}, "⚡ 42.3 tok/s · 512 tok · 0.8s TTFT"},
        {{0.05, 9.96, 0, 1, 0, 0}, "⚡ 10.0 tok/s · 1 tok · 0.1s TTFT"},
        {{12.0, 0, 0, 0, 0, 0}, "⚡ 0.0 tok/s · 0 tok · 12.0s TTFT"},
        {{0.26, 1234.5, 0, 1234567, 0, 0}, "⚡ 1234.5 tok/s · 1234567 tok · 0.3s TTFT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareViewRules::statsText(c.stats).toStdString(), c.text);
    if (previous)
        std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(before);
}

TEST(CompareViewRules, PickerRowsKeepAChosenModelTheStoreLost) {
    LocalModel a;
    a.repoID = QStringLiteral("org/alpha");
    LocalModel b;
    b.repoID = QStringLiteral("org/beta");
    using Row = CompareViewRules::PickerRow;
    const Row choose{QStringLiteral("Choose\u2026"), std::nullopt};
    const Row alpha{QStringLiteral("alpha"), a.repoID};
    const Row beta{QStringLiteral("beta"), b.repoID};
    EXPECT_EQ(CompareViewRules::pickerRows({a, b}, std::nullopt), (QList<Row>{choose, alpha, beta}));
    // The models keep the order they are given in; being chosen does not move one.
    EXPECT_EQ(CompareViewRules::pickerRows({b, a}, b.repoID), (QList<Row>{choose, beta, alpha}));
    // The chosen model is not among those given, so it gets a row at the end, named from its id.
    // With "Choose…" at 0 and alpha at 1 it lands on row 2.
    const QList<Row> lost = CompareViewRules::pickerRows({a}, b.repoID);
    EXPECT_EQ(lost, (QList<Row>{choose, alpha, beta}));
    EXPECT_EQ(CompareViewRules::rowOf(lost, b.repoID), 2);
    EXPECT_EQ(CompareViewRules::rowOf(lost, std::nullopt), 0);
}

TEST_F(CompareViewTest, CanSendGatesTheRow) {
    CircleButton* send = view->promptRow()->sendButton();
    // Ties the rule to what the user sees: the view's answer, the button's enabled state and its
    // fill colour have to agree at every step.
    auto check = [&](const char* what, bool expected) {
        EXPECT_EQ(view->canSend(), expected) << what;
        EXPECT_EQ(send->isEnabled(), expected) << what;
        EXPECT_EQ(send->fillColor(),
                  (expected ? OrvikTheme::accent() : OrvikTheme::textTertiary).resolve(send))
            << what;
    };
    typePrompt(QStringLiteral("hi"));
    check("no column ready", false);
    choose(0, 1);
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return controller()->state(0) == State::ready; }));
    check("one column ready", false);
    choose(1, 2);
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return controller()->state(1) == State::ready; }));
    check("both ready", true);
    typePrompt(QStringLiteral("  \n\t "));
    check("only white space", false);

    // Return with nothing to send keeps the text.
    QTest::keyClick(view->promptRow()->field(), Qt::Key_Return);
    EXPECT_EQ(view->promptRow()->text(), QStringLiteral("  \n\t "));
    EXPECT_TRUE(fake(0)->prompts.isEmpty());

    typePrompt(QStringLiteral("hi"));
    view->broadcast();
    // Checked before either engine has its prompt: sending is blocked from the broadcast on, not
    // from the first token.
    check("a reply streams", false);
    waitForReplies();
    fake(0)->finishReply();
    // Sending empties the field, so new text is needed; from here only the reply still streaming
    // can hold the button back.
    typePrompt(QStringLiteral("again"));
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return !controller()->generating(0); }));
    check("one reply still streams", false);
    fake(1)->finishReply();
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return !controller()->generating(1); }));
    check("both done", true);
}

TEST_F(CompareViewTest, ReturnAndCtrlReturnSendOnceTrimmed) {
    loadBoth();
    view->show();
    // Key presses need a field that can take focus, so the window has to be on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    AutoGrowTextEdit* field = view->promptRow()->field();
    field->setFocus();

    struct Case {
        const char* name;
        Qt::KeyboardModifiers modifiers;
    };
    const Case cases[] = {{"Return", Qt::NoModifier}, {"Ctrl+Return", Qt::ControlModifier}};
    int sent = 0;
    for (const Case& c : cases) {
        // The white space around the text must not reach the engines. The number tells the two
        // rounds apart, so an old prompt cannot pass for the new one.
        typePrompt(QStringLiteral("  \nCompare these %1\n ").arg(sent));
        QTest::keyClick(field, Qt::Key_Return, c.modifiers);
        ++sent;
        EXPECT_TRUE(field->toPlainText().isEmpty()) << c.name;
        waitForReplies();
        for (int side = 0; side < 2; ++side) {
            ASSERT_EQ(fake(side)->prompts.size(), sent) << c.name;
            // The count was raised after the text was built, so the prompt just sent carries sent
            // - 1.
            EXPECT_EQ(fake(side)->prompts.last(), QStringLiteral("Compare these %1").arg(sent - 1)) << c.name;
        }
        // Both replies must end before the next round, as nothing can be sent while one streams.
        finishBoth();
    }

    // The button sends too, with the settings' default parameters read at that moment.
    GenerationParams params = app->settings()->defaultParams();
    // Changed after the columns were loaded, so parameters remembered from the load would show up
    // as the old temperature.
    params.temperature = 0.2f;
    app->settings()->defaultParams.setValue(params);
    typePrompt(QStringLiteral("by button"));
    ViewTestKit::click(view->promptRow()->sendButton());
    waitForReplies();
    // Two prompts from the keyboard and this one. A key press or click that sent twice would raise
    // the count.
    ASSERT_EQ(fake(0)->prompts.size(), 3);
    EXPECT_EQ(fake(0)->prompts.last(), QStringLiteral("by button"));
    EXPECT_EQ(fake(1)->params.last().temperature, 0.2f);
    finishBoth();
}

TEST_F(CompareViewTest, RepliesStreamIntoTheirColumns) {
    loadBoth();
    view->show();
    typePrompt(QStringLiteral("hi"));
    view->broadcast();
    CompareColumnView* left = view->column(0);
    CompareColumnView* right = view->column(1);
    // The spinner shows straight after the broadcast, before the engines have begun to reply.
    EXPECT_TRUE(left->spinner()->isVisible());
    waitForReplies();

    // One token with a whole think block and the answer: the tagged part has to go to the
    // disclosure and only the rest to the answer.
    fake(0)->sendToken(QStringLiteral("<think>weighing it</think>Left **answer**"));
    fake(1)->sendToken(QStringLiteral("Right so far"));
    ASSERT_TRUE(ViewTestKit::waitFor(
        [&] { return left->answer()->markdown() == QStringLiteral("Left **answer**"); }));
    ASSERT_TRUE(showsReasoning(left));
    EXPECT_FALSE(left->disclosure()->isLive());
    EXPECT_FALSE(left->disclosure()->isExpanded());
    EXPECT_FALSE(showsReasoning(right)) << "no reasoning, no disclosure";
    // The text is all there, but the engine has not finished, so the bubble still counts as live.
    EXPECT_TRUE(left->bubble()->isLive());

    // The right reply fails half-way: its partial text stays, the sentence follows in italics.
    fake(1)->failReply(QStringLiteral("The model ran out of memory."));
    GenerationStats stats;
    stats.tokensPerSecond = 42.31;
    stats.generationTokenCount = 512;
    stats.timeToFirstToken = 0.84;
    // The statistics are sent before the reply is finished, while it can still take them.
    fake(0)->sendStats(stats);
    fake(0)->finishReply();
    ASSERT_TRUE(
        ViewTestKit::waitFor([&] { return !controller()->generating(0) && !controller()->generating(1); }));
    EXPECT_FALSE(right->spinner()->isVisible());
    const QList<MarkdownBlock>& blocks = right->answer()->blocks();
    // The failure sentence follows on a new line of the same paragraph, so there is one block and
    // not two.
    ASSERT_EQ(blocks.size(), 1);
    const InlineText& text = blocks[0].text;
    EXPECT_EQ(text.text, QStringLiteral("Right so far\nThe model ran out of memory."));
    ASSERT_EQ(text.spans.size(), 1);
    // "Right so far" and the line break take 13 characters, so the span starts at 13 and covers
    // the 28 of the sentence; the partial text stays plain.
    EXPECT_EQ(text.text.mid(text.spans[0].start, text.spans[0].length),
              QStringLiteral("The model ran out of memory."));
    EXPECT_EQ(text.spans[0].styles, unsigned(InlineSpan::Emphasis));

    PlainLabel* leftStats = view->header(0)->statsLabel();
    EXPECT_TRUE(leftStats->isVisible());
    EXPECT_EQ(leftStats->text(), QString::fromUtf8("⚡ 42.3 tok/s · 512 tok · 0.8s TTFT"));
    EXPECT_FALSE(view->header(1)->statsLabel()->isVisible()) << "a failed reply delivered none";

    // The next prompt clears both columns, their reasoning and statistics at once.
    typePrompt(QStringLiteral("next"));
    view->broadcast();
    // Checked with no wait in between: the columns are cleared by the broadcast itself, not by the
    // first token of the new replies.
    EXPECT_TRUE(left->answer()->markdown().isEmpty());
    EXPECT_TRUE(right->answer()->markdown().isEmpty());
    EXPECT_FALSE(showsReasoning(left));
    EXPECT_FALSE(leftStats->isVisible());
    waitForReplies();
    finishBoth();
}

} // namespace
