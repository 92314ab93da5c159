/*
 * Drives the download footer inside a real model card, with an AppModel whose downloads come from
 * a local fake Hub. The tests press buttons by object name, wait on the job or on the layout
 * shown, and then compare labels, the store and the requests that the Hub received. The fixture
 * serves the repository before it opens the app. Closing and reopening the app within a test keeps
 * the directory and the Hub, which is how a restart is played out.
 */
#include "Hub/ModelStore.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/DownloadStateFooter.h"
#include "Views/Library/HubModelCard.h"
#include "Views/Shared/ProgressBar.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"
#include "support/FakeRepo.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ViewTestKit.h"

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace TestSupport;
using ViewTestKit::waitFor;
using Layout = DownloadStateFooter::Layout;
using State = DownloadTask::State;

namespace {

const QString kRepo = QStringLiteral("owner/model");
// The cast comes before the shift so that the arithmetic is 64-bit: 16 * GiB is 17,179,869,184,
// which does not fit in 32 bits.
constexpr quint64 GiB = quint64(1) << 30;

class FooterTest : public ::testing::Test {
protected:
    // The directory is emptied first, because a model or partial file left by an earlier test
    // would change the layout that the footer starts with.
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
        files = modelFiles(400'000);
        serveRepo(hub, kRepo, files);
        openApp();
    }
    void TearDown() override { closeApp(); }

    // Leaves the directory and the Hub's routes alone, so a second call within a test builds an
    // AppModel over whatever the previous one left on disk.
    void openApp() {
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = hub.baseUrl();
        app = std::make_unique<AppModel>(env);
        HubService::ModelSummary summary;
        summary.id = kRepo;
        card = std::make_unique<HubModelCard>(
            [this] { return HubService(std::nullopt, app->downloads()->hub().baseUrl()); },
            new DownloadStateFooter(app.get(), kRepo, std::nullopt), summary,
            std::make_shared<std::function<quint64()>>([] { return 16 * GiB; }));
        card->resize(700, 120);
        ASSERT_TRUE(ViewTestKit::showAndWait(card.get()));
    }
    // The order matters: the card goes first because its footer and its service callback use the
    // app, then the downloads settle while their manager still exists, and only then is the app
    // destroyed. A call with no app does nothing more than reset the card.
    void closeApp() {
        card.reset();
        if (app)
            runTask(app->downloads()->settled());
        app.reset();
    }

    DownloadStateFooter* footer() { return card->footer(); }
    QAbstractButton* button(const char* name) {
        return ViewTestKit::find<QAbstractButton>(footer(), QString::fromLatin1(name));
    }
    QString text(const char* name) {
        return ViewTestKit::find<QLabel>(footer(), QString::fromLatin1(name))->text();
    }
    // The assertion returns from this helper only. After a missing or hidden button the failure is
    // recorded, no click is sent, and the calling test carries on.
    void press(const char* name) {
        QAbstractButton* b = button(name);
        ASSERT_TRUE(b && b->isVisible()) << name;
        ViewTestKit::click(b);
    }
    // Gives 0 both when there is no job and when the job lists no weights, so it can be polled
    // from the moment of the press. A value above 0 means that the weights themselves have begun
    // to arrive, not just the small files.
    qint64 weightBytesReceived() {
        const std::optional<DownloadTask> job = app->downloads()->task(kRepo);
        if (!job)
            return 0;
        for (const auto& f : job->files)
            if (f.path.endsWith(".safetensors"))
                return f.receivedBytes;
        return 0;
    }
    // The weights trickle in, so that the footer can be caught mid-way.
    void slowWeights() { throttleFiles(hub, kRepo, files, 8'000, 40); }

    // Members are destroyed in reverse order, so the Hub outlives the app that talks to it, and
    // the app outlives the card.
    FakeHub hub;
    QList<RepoFileSpec> files;
    std::unique_ptr<AppModel> app;
    std::unique_ptr<HubModelCard> card;
};

} // namespace

TEST_F(FooterTest, ADownloadFromTheCardRunsThroughProgressToInstalled) {
    slowWeights();
    EXPECT_EQ(footer()->layoutShown(), Layout::notDownloaded);
    press("downloadButton");
    ASSERT_TRUE(waitFor([&] { return weightBytesReceived() > 0; }));
    EXPECT_EQ(footer()->layoutShown(), Layout::progress);
    // The job is copied and the label read with no wait in between. Spinning the event loop here
    // could let more bytes arrive, and the two would no longer agree.
    const DownloadTask job = *app->downloads()->task(kRepo);
    EXPECT_EQ(text("bytesLabel"), DownloadStateFooterRules::bytesText(job));
    auto* bar = ViewTestKit::find<ProgressBar>(footer(), "progressBar");
    EXPECT_GT(bar->value(), 0.0);
    EXPECT_LT(bar->value(), 1.0);
    EXPECT_EQ(button("pauseButton")->toolTip(), "Pause");
    EXPECT_EQ(button("cancelButton")->toolTip(), "Cancel and remove partial files");

    ASSERT_TRUE(waitFor([&] { return footer()->layoutShown() == Layout::installed; }, 20000));
    EXPECT_TRUE(app->store()->model(kRepo).has_value());
    EXPECT_TRUE(button("loadButton")->isVisible());
    EXPECT_EQ(text("installedLabel"), "Installed");
}

TEST_F(FooterTest, QuickPressesOfDownloadStartOneJob) {
    // The listing names only config.json and is sent slowly. Its text is at least 47 bytes, so
    // chunks of 8 make six or more, and five gaps of 30 ms keep it arriving for about 150 ms. The
    // presses, the last one after 50 ms, therefore fall while the listing is still on its way.
    FakeHub::Response listing =
        FakeHub::Response::json("[" + QByteArray("{\"type\":\"file\",\"path\":\"config.json\",\"size\":") +
                                QByteArray::number(files[0].content.size()) + "}]");
    listing.chunkBytes = 8;
    listing.chunkDelayMs = 30;
    hub.route(treePath(kRepo), listing);
    press("downloadButton");
    press("downloadButton");
    QTest::qWait(50);
    // press() also requires a visible button, so the footer must still offer the download at this
    // point.
    press("downloadButton");
    ASSERT_TRUE(waitFor([&] { return app->downloads()->task(kRepo).has_value(); }, 10000));
    // Counting waits until the manager is idle, so that requests from a second job would have been
    // recorded too.
    runTask(app->downloads()->settled());
    EXPECT_EQ(hub.requests(treePath(kRepo)).size(), 1);
    EXPECT_EQ(hub.requests(resolvePath(kRepo, "config.json")).size(), 1);
    EXPECT_EQ(app->downloads()->tasks().size(), 1);
}

TEST_F(FooterTest, PauseAndResumeAcrossARestartOfTheManager) {
    slowWeights();
    press("downloadButton");
    ASSERT_TRUE(waitFor([&] { return weightBytesReceived() > 0; }));
    press("pauseButton");
    // Checked without waiting: the footer has to change within the click itself.
    EXPECT_EQ(footer()->layoutShown(), Layout::paused);
    EXPECT_EQ(text("pausedLabel"), DownloadStateFooterRules::pausedText(*app->downloads()->task(kRepo)));

    closeApp();
    openApp();
    ASSERT_TRUE(app->downloads()->task(kRepo).has_value());
    EXPECT_EQ(app->downloads()->task(kRepo)->state, State::paused);
    EXPECT_EQ(footer()->layoutShown(), Layout::paused);
    EXPECT_TRUE(text("pausedLabel").startsWith("Paused at "));
    EXPECT_TRUE(button("cancelPausedButton")->isVisible());

    serveRepo(hub, kRepo, files); // full speed from here
    // Forgets the requests of the first run, so that weights.first() below is the first one sent
    // after the resume.
    hub.clearRequests();
    press("resumeButton");
    ASSERT_TRUE(waitFor([&] { return footer()->layoutShown() == Layout::installed; }, 20000));
    // The resumed transfer continued from the partial file.
    const QList<FakeHub::Request> weights = hub.requests(resolvePath(kRepo, "model.safetensors"));
    ASSERT_FALSE(weights.isEmpty());
    EXPECT_TRUE(weights.first().header("Range").startsWith("bytes="));
    // The hash covers the whole file, so a gap or overlap where the resumed part joins the earlier
    // one would show.
    EXPECT_EQ(sha256OfFile(app->store()->modelsRoot() + "/" + kRepo + "/model.safetensors"),
              sha256(files[3].content));
}

TEST_F(FooterTest, CancelLeavesNothingThatAScanTakesAsInstalled) {
    slowWeights();
    press("downloadButton");
    ASSERT_TRUE(waitFor([&] { return weightBytesReceived() > 0; }));
    press("cancelButton");
    EXPECT_EQ(footer()->layoutShown(), Layout::notDownloaded);
    EXPECT_FALSE(app->downloads()->task(kRepo).has_value());
    // The job is gone from the list at once, but work behind it may still be ending, so the disk
    // is examined only after the manager has settled.
    runTask(app->downloads()->settled());

    app->store()->rescan();
    EXPECT_FALSE(app->store()->model(kRepo).has_value());
    // A second store over the same root carries nothing over from the app's own store, so its
    // answer cannot come from remembered state.
    ModelStore fresh(app->store()->modelsRoot(), ModelStore::Revealer());
    EXPECT_FALSE(fresh.model(kRepo).has_value());
    QDirIterator partials(app->store()->modelsRoot(), {"*.partial"}, QDir::Files,
                          QDirIterator::Subdirectories);
    EXPECT_FALSE(partials.hasNext());
    EXPECT_EQ(footer()->layoutShown(), Layout::notDownloaded);
}

TEST_F(FooterTest, AFailedDownloadShowsItsSentenceAndRetries) {
    // Replaces the route of the weights only; the listing and the other files are still served, so
    // the job fails part of the way through the repository.
    hub.route(resolvePath(kRepo, "model.safetensors"), FakeHub::Response::withStatus(404));
    press("downloadButton");
    ASSERT_TRUE(waitFor([&] { return footer()->layoutShown() == Layout::failed; }, 20000));
    const std::optional<DownloadTask> job = app->downloads()->task(kRepo);
    ASSERT_TRUE(job && job->errorDescription);
    EXPECT_EQ(text("failedLabel"), *job->errorDescription);

    // Restores the route before the retry, which would otherwise meet the same 404.
    serveRepo(hub, kRepo, files);
    press("retryButton");
    ASSERT_TRUE(waitFor([&] { return footer()->layoutShown() == Layout::installed; }, 20000));
}
