// One installed model's row: its facts, its Load, New Chat and menu, over the real engine.
#include "Platform/FileReveal.h"
#include "Platform/PlatformText.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/InstalledModelRow.h"
#include "Views/Library/InstalledModelsView.h"
#include "Views/Library/LibraryFixture.h"
#include "Views/Library/LibraryPieces.h"
#include "Views/Library/LibraryView.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Shared/VerdictBadge.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::spinUntil;

namespace {

class InstalledModelRowTest : public LibraryFixture {};

} // namespace

TEST_F(InstalledModelRowTest, RowShowsFactsAndFollowsTheEngineInPlace) {
    install(kA, kGatedLoad);
    install(kB);
    start();
    InstalledRowServices services;
    services.memory = [] {
        return quint64(64) << 30;
    };
    InstalledModelsView* list = show(services)->installedView();
    InstalledModelRow* row = list->row(kA);
    ASSERT_NE(row, nullptr);
    const LocalModel model = *app->store()->model(kA);
    EXPECT_EQ(row->badgeTexts(), LibraryRules::rowBadges(model));
    EXPECT_EQ(row->findChild<PlainLabel*>(QStringLiteral("modelName"))->text(), QStringLiteral("Alpha-1B"));
    EXPECT_FALSE(row->loadedCapsule()->isVisible());
    EXPECT_FALSE(row->lastUsedLabel()->isVisible()) << "never used";
    EXPECT_EQ(row->loadButton()->text(), QStringLiteral("Load"));
    EXPECT_EQ(row->newChatButton()->toolTip(), QStringLiteral("New chat with this model"));

    ViewTestKit::click(row->loadButton());
    awaitState([](const EngineState& s) { return s.isLoading(); });
    EXPECT_EQ(list->row(kA), row) << "updated in place";
    EXPECT_TRUE(row->loadedCapsule()->isVisible()) << "already while loading";
    EXPECT_EQ(row->loadButton()->text(), QStringLiteral("Unload"));
    EXPECT_EQ(list->row(kB)->loadButton()->text(), QStringLiteral("Load"));

    // Unload during the load: the last command wins.
    ViewTestKit::click(row->loadButton());
    orvik::scripted::openGate("load");
    awaitState([](const EngineState& s) { return s.isUnloaded(); });
    QTest::qWait(50);
    EXPECT_TRUE(app->engineState().isUnloaded());
    EXPECT_EQ(row->loadButton()->text(), QStringLiteral("Load"));
    EXPECT_FALSE(row->loadedCapsule()->isVisible());
    // The finished load recorded the use; the row shows it and keeps its place.
    EXPECT_TRUE(spinUntil([&] { return row->lastUsedLabel()->isVisible(); }));
    EXPECT_TRUE(row->lastUsedLabel()->text().startsWith("Last used "));
    EXPECT_EQ(list->row(kA), row);
}

TEST_F(InstalledModelRowTest, LoadIsDisabledOnlyForTooLargeModels) {
    install(kA);
    start();
    const qint64 size = app->store()->model(kA)->sizeBytes;
    ASSERT_GT(size, 0);
    const struct {
        quint64 memory;
        MemoryAdvisor::Verdict verdict;
        bool enabled;
    } cases[] = {
        {quint64(std::ceil(double(size) / 0.6)), MemoryAdvisor::Verdict::fits, true},
        {quint64(double(size) / 0.75) + 1, MemoryAdvisor::Verdict::tight, true},
        {quint64(double(size) / 0.75) - 2, MemoryAdvisor::Verdict::tooLarge, false},
    };
    for (const auto& c : cases) {
        InstalledRowServices services;
        services.memory = [m = c.memory] {
            return m;
        };
        InstalledModelRow row(app.get(), *app->store()->model(kA), services);
        EXPECT_EQ(row.verdictBadge()->verdict(), c.verdict) << c.memory;
        EXPECT_EQ(row.loadButton()->isEnabled(), c.enabled) << c.memory;
        EXPECT_TRUE(row.newChatButton()->isEnabled());
    }
}

TEST_F(InstalledModelRowTest, NewChatNamesTheModelAndLoadsItOnlyWhenNotLoaded) {
    install(kA);
    install(kB);
    start();
    TestSupport::runTask(app->loadModel(kA));
    InstalledRowServices services;
    services.memory = [] {
        return quint64(1);
    }; // too large for Load, not for a new chat
    LibraryView* view = show(services);
    QPointer<InstalledModelsView> list = view->installedView();

    const qsizetype before = app->conversations().size();
    ViewTestKit::click(list->row(kA)->newChatButton());
    ASSERT_EQ(app->conversations().size(), before + 1);
    const Conversation first = app->conversations().first();
    EXPECT_EQ(app->selectedConversationID(), first.id);
    EXPECT_EQ(first.modelID, kA);
    EXPECT_EQ(app->route(), AppModel::DetailRoute::chat);
    QTest::qWait(50);
    EXPECT_EQ(app->engineState(), EngineState::ready(kA)) << "nothing loaded again";

    app->setRoute(AppModel::DetailRoute::library);
    list = show(services)->installedView();
    ViewTestKit::click(list->row(kB)->newChatButton());
    EXPECT_EQ(app->conversations().first().modelID, kB);
    awaitState([](const EngineState& s) { return s == EngineState::ready(kB); });
    EXPECT_EQ(app->conversations().first().modelID, kB);
}

TEST_F(InstalledModelRowTest, NewChatTakesTheModelsStoredDefaultsWhenItHasThem) {
    install(kA);
    install(kB);
    start();
    GenerationParams defaults;
    defaults.temperature = 0.2f;
    defaults.topP = 0.5f;
    defaults.maxTokens = 321;
    defaults.seed = 7;
    app->store()->setDefaultParams(defaults, kA);
    LibraryView* view = show();
    QPointer<InstalledModelsView> list = view->installedView();

    // Stored after the row was made: the click reads the store, not the row's copy.
    defaults.temperature = 0.3f;
    app->store()->setDefaultParams(defaults, kA);
    ViewTestKit::click(list->row(kA)->newChatButton());
    EXPECT_EQ(app->conversations().first().modelID, kA);
    EXPECT_EQ(app->conversations().first().params, defaults);

    // A model with none keeps the settings' defaults.
    app->setRoute(AppModel::DetailRoute::library);
    list = show()->installedView();
    ViewTestKit::click(list->row(kB)->newChatButton());
    EXPECT_EQ(app->conversations().first().modelID, kB);
    EXPECT_EQ(app->conversations().first().params, app->settings()->defaultParams());
}

TEST_F(InstalledModelRowTest, MenuRevealsTheFolderAndOffersItsItemsInOrder) {
    install(kA);
    start();
    QStringList revealed;
    bool fileManager = true;
    InstalledRowServices services;
    services.reveal = [&](const QString& id, std::function<void(const QString&)> failed) {
        revealed << id;
        if (!fileManager)
            failed(noFileManagerSentence(QStringLiteral("/models/a")));
    };
    InstalledModelRow* row = show(services)->installedView()->row(kA);
    QStringList items;
    for (QAction* a : row->menu()->actions())
        items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(items,
              (QStringList{"Default parameters…", PlatformText::text("Reveal in Finder"), "-", "Delete…"}));
    row->menu()->actions()[1]->trigger();
    EXPECT_EQ(revealed, QStringList{kA});
    EXPECT_EQ(window->findChild<QMessageBox*>(QStringLiteral("revealFailedAlert")), nullptr);

    // With no file manager the alert says so and where the folder is.
    fileManager = false;
    row->menu()->actions()[1]->trigger();
    auto* alert = window->findChild<QMessageBox*>(QStringLiteral("revealFailedAlert"));
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), QStringLiteral("The folder could not be shown."));
    EXPECT_EQ(alert->informativeText(), noFileManagerSentence(QStringLiteral("/models/a")));
    EXPECT_TRUE(alert->informativeText().contains(QStringLiteral("/models/a")));
    alert->close();
}
