// The downloads drawer and when the library shows it, following the real download manager as it
// fetches from the fake Hub over HTTP.
#include "Hub/DownloadManager.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/DownloadsDrawer.h"
#include "Views/Library/InstalledModelsView.h"
#include "Views/Library/LibraryPieces.h"
#include "Views/Library/LibraryRules.h"
#include "Views/Library/LibraryView.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/ProgressBar.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"
#include "support/FakeRepo.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ViewTestKit.h"

#include <QDir>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

using State = DownloadTask::State;
using TestSupport::resolvePath;
using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

// Whether a widget handed to deleteLater() has gone, once the deferred deletions have run.
template <typename T> bool gone(const QPointer<T>& widget) {
    // Spinning the event loop may not deliver a deferred deletion, as that depends on the loop
    // level it was posted from, so each round sends it by hand. The QPointer turns null when the
    // widget is destroyed, and one that is already null succeeds at once.
    return spinUntil([&] {
        // Only this widget's own deletion: running other deferred deletions here could pull a
        // network reply from under the download manager.
        if (widget)
            QCoreApplication::sendPostedEvents(widget.data(), QEvent::DeferredDelete);
        return widget.isNull();
    });
}

const QString kRunning = QStringLiteral("owner/Running-1B");
const QString kPaused = QStringLiteral("owner/Paused-3B");
const QString kFailed = QStringLiteral("owner/Failed-8B");
constexpr qint64 kWeightBytes = 200000;

class DownloadsDrawerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
        for (const QString& repo : {kRunning, kPaused, kFailed})
            TestSupport::serveRepo(hub, repo, files);
        // Has to follow serveRepo(), whose answer for this file it replaces. Jobs for this
        // repository then fail on config.json.
        hub.route(resolvePath(kFailed, "config.json"), FakeHub::Response::withStatus(401));
    }
    // The window goes first because its views hold a pointer to the app. The directory is removed
    // last, once the manager has settled and can no longer write to it.
    void TearDown() override {
        window.reset();
        closeApp();
        QDir(AppDirectory::path()).removeRecursively();
    }

    // Does not touch the directory, so calling it again after closeApp() acts as a restart over
    // the jobs and partial files on disk.
    void start() {
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = hub.baseUrl();
        app = std::make_unique<AppModel>(env);
    }
    void closeApp() {
        if (!app)
            return;
        // Active jobs are paused before the wait, since a stalled transfer holds its connection
        // open and might never settle by itself. Jobs that were running are thus paused when the
        // next start() finds them.
        for (const DownloadTask& t : app->downloads()->tasks())
            if (t.state == State::downloading || t.state == State::queued)
                app->downloads()->pause(t.repoID);
        runTask(app->downloads()->settled());
        app.reset();
    }
    // The repository's weights stop after a few bytes and hold the connection open.
    void stall(const QString& repoID) {
        // The last entry of files is the weights. The handler keeps its own copy of the content
        // and builds an answer for each request, so a request for part of the file is passed on to
        // fileAnswer() as well.
        const QByteArray content = files.last().content;
        hub.route(resolvePath(repoID, "model.safetensors"), [content](const FakeHub::Request& r) {
            FakeHub::Response answer = FakeHub::fileAnswer(r, content);
            // 5000 of 200000 bytes is 2.5%, which leaves the job's progress strictly between 0 and
            // 1 for as long as a test needs.
            answer.stallAfter = 5000;
            return answer;
        });
    }
    void unstall(const QString& repoID) {
        hub.route(resolvePath(repoID, "model.safetensors"), FakeHub::serveBytes(files.last().content));
    }
    // The download runs detached because awaiting it would not return for a stalled transfer. For
    // the downloading state the wait also asks for received bytes: the state alone can hold before
    // any data has come, and tests then expect progress above 0.
    void download(const QString& repoID, State until) {
        spawnDetached(app.get(),
                      [this, repoID]() -> QCoro::Task<> { co_await app->downloads()->download(repoID); });
        ASSERT_TRUE(spinUntil([&] {
            const auto t = app->downloads()->task(repoID);
            return t && t->state == until && (until != State::downloading || t->receivedBytes() > 0);
        })) << repoID.toStdString();
    }
    // The view is a child of the window, so resetting the window destroys it and the returned
    // pointer is only borrowed. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    LibraryView* show() {
        window = std::make_unique<QWidget>();
        window->resize(900, 600);
        auto* view = new LibraryView(app.get(), window.get());
        view->setGeometry(0, 0, 900, 600);
        EXPECT_TRUE(ViewTestKit::showAndWait(window.get()));
        return view;
    }
    static QStringList cardIDs(DownloadsDrawer* drawer) {
        QStringList ids;
        for (DownloadJobCard* c : drawer->cards())
            ids << c->repoID();
        return ids;
    }
    // A missing job reads as the state of a default DownloadTask, so this cannot show that a job
    // is gone. Checks after a cancel ask task() directly.
    State state(const QString& repoID) const {
        return app->downloads()->task(repoID).value_or(DownloadTask{}).state;
    }

    FakeHub hub;
    const QList<TestSupport::RepoFileSpec> files = TestSupport::modelFiles(kWeightBytes);
    std::unique_ptr<AppModel> app;
    std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(DownloadsDrawerTest, CardsFollowTheManagerThroughPauseResumeFailureAndCancel) {
    stall(kRunning);
    stall(kPaused);
    start();
    LibraryView* view = show();
    // With no jobs there is no drawer object at all, not merely a hidden one.
    EXPECT_EQ(view->drawer(), nullptr);

    download(kFailed, State::failed);
    ASSERT_NE(view->drawer(), nullptr) << "a failed job shows the drawer";
    download(kRunning, State::downloading);
    download(kPaused, State::downloading);
    DownloadsDrawer* drawer = view->drawer();
    // The cards stand in the order in which the jobs were started above, the failed one included.
    ASSERT_EQ(cardIDs(drawer), (QStringList{kFailed, kRunning, kPaused}));

    DownloadJobCard* running = drawer->card(kRunning);
    EXPECT_EQ(running->nameLabel()->text(), QStringLiteral("Running-1B"));
    EXPECT_EQ(running->stateButton()->symbol(), QStringLiteral("pause.fill"));
    EXPECT_GT(running->progress()->value(), 0.0);
    EXPECT_LT(running->progress()->value(), 1.0);
    EXPECT_EQ(drawer->card(kFailed)->stateButton()->symbol(), QStringLiteral("play.fill"));

    // Pause swaps the button of the same card.
    DownloadJobCard* paused = drawer->card(kPaused);
    ViewTestKit::click(paused->stateButton());
    EXPECT_EQ(state(kPaused), State::paused);
    // Comparing pointers shows that the card is updated in place and not rebuilt. The steps below
    // go on using this pointer.
    EXPECT_EQ(drawer->card(kPaused), paused);
    EXPECT_EQ(paused->stateButton()->symbol(), QStringLiteral("play.fill"));

    // Resume of the failed job lists it again; it fails again with its sentence.
    const qsizetype listed = hub.requests(TestSupport::treePath(kFailed)).size();
    ViewTestKit::click(drawer->card(kFailed)->stateButton());
    EXPECT_TRUE(spinUntil([&] {
        return hub.requests(resolvePath(kFailed, "config.json")).size() >= 2 ||
               hub.requests(TestSupport::treePath(kFailed)).size() > listed;
    }));
    EXPECT_TRUE(spinUntil([&] { return state(kFailed) == State::failed; }));

    // Cancel drops a job and its card; the drawer goes once nothing is in play.
    QPointer<DownloadJobCard> pausedCard = paused;
    ViewTestKit::click(paused->cancelButton());
    EXPECT_FALSE(app->downloads()->task(kPaused).has_value());
    EXPECT_EQ(cardIDs(drawer), (QStringList{kFailed, kRunning}));
    EXPECT_TRUE(gone(pausedCard));

    ViewTestKit::click(drawer->card(kRunning)->cancelButton());
    // Cancelling the last job removes the drawer, so the guard must be set before that click, and
    // the raw drawer pointer must not be used after it.
    QPointer<DownloadsDrawer> drawerGuard = drawer;
    ViewTestKit::click(drawer->card(kFailed)->cancelButton());
    EXPECT_TRUE(app->downloads()->tasks().isEmpty());
    EXPECT_EQ(view->drawer(), nullptr);
    EXPECT_TRUE(gone(drawerGuard));
}

TEST_F(DownloadsDrawerTest, JobsRestoredAfterARestartShowPausedAndFinishFromTheDrawer) {
    stall(kRunning);
    start();
    download(kRunning, State::downloading);
    // Pauses the stalled job and waits for it to settle, leaving the partial file for the next
    // start.
    closeApp();

    // Full weights are served again before the restart, so that the resumed job can reach its end.
    unstall(kRunning);
    start();
    // The restored job stays paused until its button is pressed; starting the app does not resume
    // it.
    ASSERT_EQ(state(kRunning), State::paused);
    LibraryView* view = show();
    ASSERT_NE(view->drawer(), nullptr);
    DownloadJobCard* card = view->drawer()->card(kRunning);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->stateButton()->symbol(), QStringLiteral("play.fill"));
    // A copy taken while the job is paused, so the bar can be compared exactly with the fraction
    // worked out from it.
    const DownloadTask restored = *app->downloads()->task(kRunning);
    EXPECT_GT(restored.receivedBytes(), 0) << "the partial file counts";
    EXPECT_DOUBLE_EQ(card->progress()->value(), LibraryRules::jobFraction(restored));

    ViewTestKit::click(card->stateButton());
    ASSERT_TRUE(spinUntil([&] { return state(kRunning) == State::completed; }));
    // The drawer may go slightly after the state changes, hence a second wait. The card pointer is
    // not used beyond this point.
    EXPECT_TRUE(spinUntil([&] { return view->drawer() == nullptr; })) << "a completed job leaves the drawer";
    EXPECT_TRUE(app->store()->model(kRunning).has_value());
    // The new model is listed by the Installed tab.
    view->setTab(LibraryView::Tab::installed);
    EXPECT_NE(view->installedView()->row(kRunning), nullptr);
}

TEST_F(DownloadsDrawerTest, AVerticalWheelScrollsTheStripAndABarShowsWhereItStands) {
    // SetUp() already makes the third repository fail. With all three jobs failed, none is
    // transferring and the cards hold still while the strip is measured.
    for (const QString& repo : {kRunning, kPaused})
        hub.route(resolvePath(repo, "config.json"), FakeHub::Response::withStatus(401));
    start();
    for (const QString& repo : {kRunning, kPaused, kFailed})
        download(repo, State::failed);
    window = std::make_unique<QWidget>();
    window->resize(900, 120);
    auto* drawer = new DownloadsDrawer(app->downloads(), window.get());
    drawer->setGeometry(0, 0, 900, 120);
    ASSERT_TRUE(ViewTestKit::showAndWait(window.get()));
    ASSERT_EQ(drawer->cards().size(), 3);
    QScrollBar* bar = drawer->scrollArea()->horizontalScrollBar();
    // A maximum of 0 means that there is nothing to scroll, which is the starting point for the
    // narrower case below.
    ASSERT_EQ(bar->maximum(), 0) << "three cards fit 900 wide";
    EXPECT_FALSE(drawer->positionBar()->isVisible()) << "no bar while every card fits";

    // Narrower than its cards: the bar shows, and a vertical notch of the wheel moves the strip.
    drawer->setGeometry(0, 0, 320, 120);
    // The scroll range is worked out again after the resize, not necessarily within setGeometry(),
    // so the test waits for it.
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return bar->maximum() > 0; }));
    EXPECT_TRUE(drawer->positionBar()->isVisible());
    // The bar must lie within the scroll area's lower edge and not be pushed out below it.
    EXPECT_LE(drawer->positionBar()->geometry().bottom(), drawer->scrollArea()->geometry().bottom());
    QWidget* viewport = drawer->scrollArea()->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    auto wheel = [&](QPoint angle) {
        // The pixel delta is left empty, as with a plain mouse wheel, so the strip has to go by
        // the angle. Qt counts in eighths of a degree, so 120 is one notch of 15 degrees.
        QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &event);
    };
    EXPECT_EQ(bar->value(), 0);
    wheel({0, -120});
    EXPECT_GT(bar->value(), 0) << "down moves the strip on";
    // Only the direction of each move is checked, not its distance, so the step per notch can
    // change without breaking the test.
    const int moved = bar->value();
    wheel({0, 120});
    EXPECT_LT(bar->value(), moved) << "up moves it back";
    wheel({-120, 0});
    EXPECT_GT(bar->value(), 0) << "a sideways wheel still works";
}
