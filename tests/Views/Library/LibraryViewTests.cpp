// The library window, the installed list with its deletion and the installed rows, over the real
// application model, model store and engine with scripted models.
#include "Platform/FileReveal.h"
#include "Platform/PlatformText.h"
#include "Services/AppDirectory.h"
#include "Services/ByteCountFormat.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/DefaultParamsPopover.h"
#include "Views/Library/DiscoverView.h"
#include "Views/Library/DownloadsDrawer.h"
#include "Views/Library/InstalledModelRow.h"
#include "Views/Library/InstalledModelsView.h"
#include "Views/Library/LibraryPieces.h"
#include "Views/Library/LibraryView.h"
#include "Views/Shared/DoubleSlider.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/SegmentedControl.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Shared/VerdictBadge.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::spinUntil;

namespace {

// Whether a widget handed to deleteLater() has gone, once the deferred deletions have run.
template <typename T> bool gone(const QPointer<T>& widget) {
    return spinUntil([&] {
        // Only this widget's own deletion: running other deferred deletions here could pull a
        // network reply from under the download manager.
        if (widget)
            QCoreApplication::sendPostedEvents(widget.data(), QEvent::DeferredDelete);
        return widget.isNull();
    });
}

const QString kA = QStringLiteral("owner/Alpha-1B");
const QString kB = QStringLiteral("owner/Beta-7B");
const std::string kGatedLoad = R"({"load": {"wait": "load"}})";

class LibraryViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik::scripted::openGate("load");
        window.reset();
        if (app) {
            TestSupport::runTask(app->unloadModel());
            TestSupport::runTask(app->downloads()->settled());
        }
        app.reset();
        orvik::scripted::closeAllGates();
        QDir(AppDirectory::path()).removeRecursively();
    }

    QString modelsRoot() const { return AppDirectory::path() + QStringLiteral("/Models"); }
    QString folder(const QString& repoID) const { return modelsRoot() + "/" + repoID; }
    void install(const QString& repoID, const std::string& script = "{}") {
        TestSupport::makeScriptedModelFolder(modelsRoot(), repoID, script);
    }
    void start() {
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        app = std::make_unique<AppModel>(env);
        app->setRoute(AppModel::DetailRoute::library);
    }
    LibraryView* show(InstalledRowServices services = {}) {
        window = std::make_unique<QWidget>();
        window->resize(900, 600);
        auto* view = new LibraryView(app.get(), window.get());
        if (services.memory || services.paramsEditor || services.reveal)
            view->setRowServices(services);
        view->setGeometry(0, 0, 900, 600);
        EXPECT_TRUE(ViewTestKit::showAndWait(window.get()));
        return view;
    }
    static QStringList rowIDs(InstalledModelsView* list) {
        QStringList ids;
        for (InstalledModelRow* r : list->rows())
            ids << r->model().repoID;
        return ids;
    }
    void awaitState(const std::function<bool(const EngineState&)>& test) {
        ASSERT_TRUE(spinUntil([&] { return test(app->engineState()); }));
    }
    // Confirms the deletion of a row's model through its menu and the dialog's destructive button.
    static void deleteThroughDialog(InstalledModelsView* list, const QString& repoID) {
        InstalledModelRow* row = list->row(repoID);
        ASSERT_NE(row, nullptr);
        row->findChild<QAction*>(QStringLiteral("deleteAction"))->trigger();
        ASSERT_NE(list->deleteDialog(), nullptr);
        ASSERT_TRUE(list->deleteDialog()->isVisible());
        QTest::mouseClick(list->confirmDeleteButton(), Qt::LeftButton);
    }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(LibraryViewTest, OpensOnDiscoverWithNothingInstalledAndEachSwitchMakesTheBodyAnew) {
    start();
    LibraryView* view = show();
    EXPECT_EQ(view->tab(), LibraryView::Tab::discover);
    EXPECT_NE(qobject_cast<DiscoverView*>(view->body()), nullptr) << "the Hub discovery view";
    EXPECT_EQ(view->captionLabel()->text(), QStringLiteral("mlx-community · Hugging Face"));
    EXPECT_EQ(view->drawer(), nullptr);

    int made = 0;
    view->setDiscoverFactory([&made](QWidget* parent) {
        ++made;
        auto* w = new QWidget(parent);
        w->setObjectName(QStringLiteral("discoverBody"));
        return w;
    });
    EXPECT_EQ(made, 1);
    QPointer<QWidget> first = view->body();
    // The switch stands in the middle of the header, and stays there when the caption changes.
    const QRect switchPlace = view->tabSwitch()->geometry();
    EXPECT_NEAR(switchPlace.center().x(), view->tabSwitch()->parentWidget()->width() / 2, 1);

    ViewTestKit::click(view->tabSwitch()->segment(0));
    EXPECT_EQ(view->tab(), LibraryView::Tab::installed);
    EXPECT_EQ(view->tabSwitch()->geometry(), switchPlace) << "the caption's new width moves nothing";
    ASSERT_NE(view->installedView(), nullptr);
    EXPECT_TRUE(view->installedView()->emptyState()->isVisible());
    EXPECT_EQ(view->captionLabel()->text(), formatFileByteCount(0) + " on disk");
    EXPECT_TRUE(gone(first)) << "the old body goes";

    ViewTestKit::click(view->tabSwitch()->segment(1));
    EXPECT_EQ(made, 2) << "Discover comes back afresh";
    EXPECT_EQ(view->body()->objectName(), QStringLiteral("discoverBody"));
}

TEST_F(LibraryViewTest, OpensOnInstalledWithModelsWhateverTabWasLastUsed) {
    install(kA);
    start();
    LibraryView* first = show();
    EXPECT_EQ(first->tab(), LibraryView::Tab::installed);
    first->setTab(LibraryView::Tab::discover);
    LibraryView* second = show();
    EXPECT_EQ(second->tab(), LibraryView::Tab::installed);
    EXPECT_EQ(second->tabSwitch()->current(), 0);
    EXPECT_EQ(rowIDs(second->installedView()), QStringList{kA});
    EXPECT_EQ(second->captionLabel()->text(),
              formatFileByteCount(app->store()->totalSizeBytes()) + " on disk");
}

TEST_F(LibraryViewTest, BackShowsTheChat) {
    start();
    LibraryView* view = show();
    ViewTestKit::click(view->backButton());
    EXPECT_EQ(app->route(), AppModel::DetailRoute::chat);
}

TEST_F(LibraryViewTest, DeletingTheLastModelKeepsInstalledWithItsEmptyStateAndCaption) {
    install(kA);
    start();
    LibraryView* view = show();
    InstalledModelsView* list = view->installedView();
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->emptyState()->isVisible());
    deleteThroughDialog(list, kA);
    EXPECT_FALSE(QFileInfo::exists(folder(kA)));
    EXPECT_TRUE(list->rows().isEmpty());
    EXPECT_TRUE(list->emptyState()->isVisible());
    EXPECT_EQ(view->tab(), LibraryView::Tab::installed);
    EXPECT_EQ(view->installedView(), list);
    EXPECT_EQ(view->captionLabel()->text(), formatFileByteCount(0) + " on disk");
    // A model appearing after a rescan replaces the empty state by itself.
    install(kB);
    app->store()->rescan();
    EXPECT_EQ(rowIDs(list), QStringList{kB});
    EXPECT_FALSE(list->emptyState()->isVisible());
}

TEST_F(LibraryViewTest, DeleteDialogNamesTheModelCancelsByDefaultAndDismissDeletesNothing) {
    install(kA);
    start();
    InstalledModelsView* list = show()->installedView();
    list->row(kA)->findChild<QAction*>(QStringLiteral("deleteAction"))->trigger();
    QMessageBox* dialog = list->deleteDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), QStringLiteral("Delete Alpha-1B?"));
    EXPECT_EQ(dialog->textFormat(), Qt::PlainText);
    const LocalModel model = *app->store()->model(kA);
    EXPECT_EQ(list->confirmDeleteButton()->text(),
              "Delete and reclaim " + formatFileByteCount(model.sizeBytes));
    EXPECT_NE(static_cast<QAbstractButton*>(dialog->defaultButton()), list->confirmDeleteButton());
    EXPECT_NE(dialog->escapeButton(), list->confirmDeleteButton());

    // A stray Return takes the default, which cancels.
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return !list->deleting().has_value(); }));
    EXPECT_TRUE(QFileInfo::exists(folder(kA)));
    EXPECT_EQ(rowIDs(list), QStringList{kA});

    list->row(kA)->findChild<QAction*>(QStringLiteral("deleteAction"))->trigger();
    list->deleteDialog()->reject();
    EXPECT_TRUE(spinUntil([&] { return !list->deleting().has_value(); }));
    EXPECT_TRUE(QFileInfo::exists(folder(kA)));
    EXPECT_TRUE(app->store()->model(kA).has_value());
}

TEST_F(LibraryViewTest, DeletingTheReadyModelUnloadsItBeforeItsFolderGoes) {
    install(kA);
    start();
    TestSupport::runTask(app->loadModel(kA));
    ASSERT_TRUE(app->engineState().isReady());
    InstalledModelsView* list = show()->installedView();

    deleteThroughDialog(list, kA);
    EXPECT_TRUE(list->rows().isEmpty()) << "the row goes at once";
    EXPECT_TRUE(QFileInfo::exists(folder(kA))) << "the folder waits for the unload";
    awaitState([](const EngineState& s) { return s.isUnloaded(); });
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(folder(kA)); }));
    EXPECT_FALSE(app->store()->model(kA).has_value());
    EXPECT_FALSE(app->engine()->currentModel().has_value());
}

TEST_F(LibraryViewTest, DeletingTheModelBeingLoadedNeverRemovesItsFolderMidLoadAndEndsUnloaded) {
    install(kA, kGatedLoad);
    start();
    spawnDetached(app.get(), [this]() -> QCoro::Task<> { co_await app->loadModel(kA); });
    awaitState([](const EngineState& s) { return s.isLoading(); });
    InstalledModelsView* list = show()->installedView();
    ASSERT_TRUE(list->row(kA)->isLoaded()) << "a loading model counts as loaded";

    deleteThroughDialog(list, kA);
    EXPECT_TRUE(list->rows().isEmpty());
    QTest::qWait(100);
    EXPECT_TRUE(QFileInfo::exists(folder(kA))) << "the load still reads the folder";

    // Meanwhile a load asked for elsewhere (the chip, the switcher) is refused with a sentence.
    ASSERT_TRUE(app->isDeletingModel(kA));
    app->setLastError(std::nullopt);
    TestSupport::runTask(app->loadModel(kA));
    EXPECT_EQ(app->lastError(), kA + QStringLiteral(" is being deleted."));
    EXPECT_FALSE(app->engineState().isReady());

    orvik::scripted::openGate("load");
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(folder(kA)); }));
    EXPECT_FALSE(app->isDeletingModel(kA));
    EXPECT_TRUE(app->engineState().isUnloaded()) << "the overtaken load never shows as ready";
    EXPECT_FALSE(app->engine()->currentModel().has_value());
    EXPECT_TRUE(list->rows().isEmpty());
}

TEST_F(LibraryViewTest, DeletingAnotherModelLeavesTheLoadedOneInPlace) {
    install(kA);
    install(kB);
    start();
    TestSupport::runTask(app->loadModel(kA));
    InstalledModelsView* list = show()->installedView();
    deleteThroughDialog(list, kB);
    EXPECT_FALSE(QFileInfo::exists(folder(kB))) << "deleted at once, no unload to wait for";
    EXPECT_EQ(rowIDs(list), QStringList{kA});
    QTest::qWait(50);
    EXPECT_EQ(app->engineState(), EngineState::ready(kA));
}

TEST_F(LibraryViewTest, LeavingTheLibraryWhileADeletionWaitsForItsUnloadTouchesNoWidget) {
    install(kA, kGatedLoad);
    start();
    spawnDetached(app.get(), [this]() -> QCoro::Task<> { co_await app->loadModel(kA); });
    awaitState([](const EngineState& s) { return s.isLoading(); });
    LibraryView* view = show();
    deleteThroughDialog(view->installedView(), kA);
    // A row's Load task is in flight too when the view goes.
    window.reset();
    orvik::scripted::openGate("load");
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(folder(kA)); }));
    EXPECT_TRUE(app->engineState().isUnloaded());
}

TEST_F(LibraryViewTest, RowShowsFactsAndFollowsTheEngineInPlace) {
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

TEST_F(LibraryViewTest, LoadIsDisabledOnlyForTooLargeModels) {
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

TEST_F(LibraryViewTest, NewChatNamesTheModelAndLoadsItOnlyWhenNotLoaded) {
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

TEST_F(LibraryViewTest, NewChatTakesTheModelsStoredDefaultsWhenItHasThem) {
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

TEST_F(LibraryViewTest, MenuRevealsTheFolderAndOffersItsItemsInOrder) {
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

TEST_F(LibraryViewTest, DefaultParametersPopoverWritesEachStepAndSurvivesTheStoreChanges) {
    install(kA);
    start();
    QPointer<QWidget> madeEditor;
    ParamsBinding* seen = nullptr;
    InstalledRowServices services;
    services.paramsEditor = [&](QWidget* parent, ParamsBinding* binding) {
        seen = binding;
        madeEditor = new QWidget(parent);
        return madeEditor.data();
    };
    InstalledModelsView* list = show(services)->installedView();
    InstalledModelRow* row = list->row(kA);
    row->menu()->actions()[0]->trigger();
    QPointer<DefaultParamsPopover> popover = row->paramsPopover();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    // It opens at the button its menu came from, just above or below it.
    const QRect anchor(row->menuButton()->mapToGlobal(QPoint()), row->menuButton()->size());
    const QRect placed = popover->frameGeometry();
    const int gap =
        placed.top() >= anchor.bottom() ? placed.top() - anchor.bottom() : anchor.top() - placed.bottom();
    EXPECT_GE(gap, 0) << "not over the button";
    EXPECT_LE(gap, 16) << "next to the button, not mid-list";
    EXPECT_EQ(popover->findChild<PlainLabel*>(QStringLiteral("paramsTitle"))->text(),
              QStringLiteral("Default parameters for Alpha-1B"));
    ASSERT_EQ(seen, popover->binding());
    // The record's own default, not the settings' defaults.
    GenerationParams appDefaults;
    appDefaults.temperature = 1.3f;
    app->settings()->setDefaultParams(appDefaults);
    EXPECT_EQ(seen->value(), GenerationParams());

    // "Reset" on a model without defaults changes nothing.
    QSignalSpy changes(seen, &ParamsBinding::valueChanged);
    ViewTestKit::click(popover->resetButton());
    EXPECT_EQ(seen->value(), GenerationParams());
    EXPECT_EQ(changes.count(), 0);

    // Three steps of a slider: each is stored at once; row, popover and editor stay the same.
    for (float t : {0.8f, 0.9f, 1.0f}) {
        GenerationParams p = seen->value();
        p.temperature = t;
        seen->write(p);
        EXPECT_EQ(app->store()->model(kA)->defaultParams->temperature, t);
        EXPECT_EQ(seen->value().temperature, t);
    }
    EXPECT_EQ(changes.count(), 3);
    EXPECT_EQ(list->row(kA), row);
    EXPECT_TRUE(popover && popover->isVisible());
    EXPECT_TRUE(madeEditor);

    ViewTestKit::click(popover->resetButton());
    EXPECT_EQ(app->store()->model(kA)->defaultParams, std::nullopt);
    EXPECT_EQ(seen->value(), GenerationParams());
}

TEST_F(LibraryViewTest, TheParameterEditorInThePopoverStoresEverySliderStepForTheModel) {
    install(kA);
    start();
    InstalledModelRow* row = show()->installedView()->row(kA);
    row->openDefaultParams();
    auto* editor = qobject_cast<ParamsEditor*>(row->paramsPopover()->editor());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->params(), GenerationParams()) << "the built-in default, shown without storing";
    EXPECT_EQ(app->store()->model(kA)->defaultParams, std::nullopt);

    DoubleSlider* slider = editor->temperatureSlider();
    slider->setFocus();
    double last = slider->doubleValue();
    for (int step = 0; step < 3; ++step) {
        QTest::keyClick(slider, Qt::Key_Right);
        ASSERT_TRUE(app->store()->model(kA)->defaultParams.has_value());
        const float stored = app->store()->model(kA)->defaultParams->temperature;
        EXPECT_GT(double(stored), last) << step;
        last = double(stored);
        EXPECT_EQ(editor->params().temperature, stored);
    }
    EXPECT_EQ(row->paramsPopover()->editor(), editor) << "the editor lives through the writes";

    ViewTestKit::click(row->paramsPopover()->resetButton());
    EXPECT_EQ(app->store()->model(kA)->defaultParams, std::nullopt);
    EXPECT_EQ(editor->params(), GenerationParams());
}
