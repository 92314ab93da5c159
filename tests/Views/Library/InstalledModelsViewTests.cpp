// The installed list and its deletions, over the real model store and engine with scripted models.
#include "Services/ByteCountFormat.h"
#include "Views/Library/InstalledModelsView.h"
#include "Views/Library/LibraryFixture.h"
#include "Views/Library/LibraryView.h"
#include "Views/Shared/PlainLabel.h"

#include <QAction>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::spinUntil;

namespace {

class InstalledModelsViewTest : public LibraryFixture {};

} // namespace

TEST_F(InstalledModelsViewTest, DeletingTheLastModelKeepsInstalledWithItsEmptyStateAndCaption) {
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

TEST_F(InstalledModelsViewTest, DeleteDialogNamesTheModelCancelsByDefaultAndDismissDeletesNothing) {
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

TEST_F(InstalledModelsViewTest, DeletingTheReadyModelUnloadsItBeforeItsFolderGoes) {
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

TEST_F(InstalledModelsViewTest, DeletingTheModelBeingLoadedNeverRemovesItsFolderMidLoadAndEndsUnloaded) {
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

TEST_F(InstalledModelsViewTest, DeletingAnotherModelLeavesTheLoadedOneInPlace) {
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

TEST_F(InstalledModelsViewTest, LeavingTheLibraryWhileADeletionWaitsForItsUnloadTouchesNoWidget) {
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

TEST_F(InstalledModelsViewTest, RowsStandInAColumnAtMost860WideCentredInTheWidthOffered) {
    install(kA);
    start();
    LibraryView* view = show();
    InstalledModelRow* row = view->installedView()->row(kA);
    ASSERT_NE(row, nullptr);
    for (const int width : {1400, 600}) {
        view->window()->resize(width, 600);
        view->setGeometry(0, 0, width, 600);
        QCoreApplication::processEvents();
        const QRect inView(row->mapTo(view, QPoint(0, 0)), row->size());
        EXPECT_EQ(inView.width(), std::min(860, width - 2 * 20)) << width;
        // As far from the right edge as from the left (the list shows no scroll bar with one row).
        EXPECT_NEAR(inView.left(), width - 1 - inView.right(), 1) << width;
    }
}
