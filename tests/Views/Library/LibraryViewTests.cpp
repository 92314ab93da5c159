// The library window and its tabs, over the real application model and scripted models.
#include "Services/ByteCountFormat.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/DiscoverView.h"
#include "Views/Library/LibraryFixture.h"
#include "Views/Library/LibraryView.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/SegmentedControl.h"
#include "support/ViewTestKit.h"

#include <QPointer>
#include <gtest/gtest.h>

namespace {

class LibraryViewTest : public LibraryFixture {};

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
