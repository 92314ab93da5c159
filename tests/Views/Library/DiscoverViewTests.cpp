/*
 * Runs the real Discover view and AppModel against a fake Hub and a clock that moves only when
 * told to. A change of query, scope or sort waits out a pause on that clock, sends one search, and
 * its answer fills the results, the cards and the message; cards in view then list their files to
 * learn their size and verdict. Tests therefore set the Hub's routes first, act on the view, let
 * the pause run out, and only then wait for the answer. The Hub's request log is the shared
 * evidence of what was sent, and it is cleared wherever a step has to count from zero.
 */
#include "DesignSystem/OrvikTheme.h"
#include "Services/AppDirectory.h"
#include "Services/ByteCountFormat.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/DiscoverView.h"
#include "Views/Library/DownloadStateFooter.h"
#include "Views/Library/FeaturedList.h"
#include "Views/Library/HubModelCard.h"
#include "Views/Shared/VerdictBadge.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"
#include "support/FakeRepo.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ManualClock.h"
#include "support/ViewTestKit.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace TestSupport;
using ViewTestKit::waitFor;

namespace {

constexpr quint64 GiB = quint64(1) << 30;

// Credentials are kept in memory and start empty, so no token stored on the computer can reach the
// requests. The clock is the one the test advances, and the Hub address is that of the fake.
std::unique_ptr<AppModel> makeApp(const QUrl& hub, std::shared_ptr<const Clock> clock) {
    AppModel::Environment env;
    env.credentials = std::make_shared<InMemoryCredentialStore>();
    env.hubBaseUrl = hub;
    env.clock = std::move(clock);
    return std::make_unique<AppModel>(env);
}

// One search result as the Hub writes it.
QByteArray summary(const QString& id, const QByteArray& extra = {}) {
    // The extra text is raw JSON members without braces, added after a comma: with "downloads":0
    // the result is {"id":"a/b","downloads":0}. Nothing is escaped, so ids must not contain quotes
    // or backslashes.
    return "{\"id\":\"" + id.toUtf8() + "\"" + (extra.isEmpty() ? QByteArray() : "," + extra) + "}";
}

QByteArray list(const QList<QByteArray>& items) {
    return "[" + items.join(',') + "]";
}

// A tree listing of files of the given sizes.
QByteArray tree(const QList<std::pair<QString, qint64>>& files) {
    QList<QByteArray> items;
    for (const auto& [path, size] : files)
        items << "{\"type\":\"file\",\"path\":\"" + path.toUtf8() +
                     "\",\"size\":" + QByteArray::number(size) + "}";
    return list(items);
}

QStringList ids(const QList<HubService::ModelSummary>& results) {
    QStringList out;
    for (const auto& s : results)
        out << s.id;
    return out;
}

// Names the cards on display, after the size filter, whereas ids() over the results names all that
// was fetched. Comparing the two tells filtering apart from searching.
QStringList cardIDs(const DiscoverView& view) {
    QStringList out;
    for (HubModelCard* card : view.visibleCards())
        out << card->summary().id;
    return out;
}

class DiscoverViewTest : public ::testing::Test {
protected:
    // The directory is emptied before the app is made, so that no test starts with files an
    // earlier one left behind.
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
        app = makeApp(hub.baseUrl(), clock);
        openView();
    }
    // The order matters: the view holds a plain pointer to the app, so it goes first. The
    // downloads are then waited for while the app that runs them still exists, and the fake Hub
    // outlives both.
    void TearDown() override {
        view.reset();
        runTask(app->downloads()->settled());
        app.reset();
    }

    void openView() {
        view = std::make_unique<DiscoverView>(app.get());
        // A fixed 16 GiB makes the memory verdicts and starter picks the same on every computer.
        view->setPhysicalMemorySource([] { return 16 * GiB; });
        view->resize(960, 720);
        // The window has to be really shown, because cards ask for their size only when they are
        // in view.
        ASSERT_TRUE(ViewTestKit::showAndWait(view.get()));
    }

    QLineEdit* field() { return ViewTestKit::find<QLineEdit>(view.get(), "searchField"); }
    QComboBox* menu(const char* name) { return ViewTestKit::find<QComboBox>(view.get(), name); }
    void chooseScope(const char* name) {
        ViewTestKit::click(ViewTestKit::find<QAbstractButton>(view.get(), QString::fromLatin1(name)));
    }
    void setQuery(const QString& text) { field()->setText(text); }

    QList<FakeHub::Request> searches() { return hub.requests("/api/models"); }
    bool settled() { return !view->searching(); }
    // The user stops typing: the pause before a search runs out. A change's search begins one
    // event-loop turn after it, so that turn comes first.
    void pause() {
        // Without this the clock could move before the search has begun to sleep on it, and the
        // search would then wait for time that has already passed.
        QCoreApplication::sendPostedEvents();
        clock->advance(DiscoverView::kDebounce);
    }
    // Waits, after the pause, for the search a change started to have been answered.
    bool waitForAnswer(qsizetype requests) {
        // The number is the total in the log since it was last cleared, not the number of new
        // requests. The request is waited for before the end of the search, since "not searching"
        // is also true before the search has begun.
        pause();
        return waitFor([&] { return searches().size() >= requests; }) &&
               waitFor([&] { return !view->searching(); });
    }

    // Time stands still until the test says the user has paused.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Declared before the app and the view, so it is destroyed after them and their requests have
    // a Hub to talk to until the end.
    FakeHub hub;
    std::unique_ptr<AppModel> app;
    std::unique_ptr<DiscoverView> view;
};

} // namespace

TEST_F(DiscoverViewTest, OpensOnTheFeaturedListAndSendsNothingUntilTheQueryScopeOrSortChanges) {
    hub.route("/api/models", FakeHub::Response::json("[]"));
    EXPECT_TRUE(view->showsFeatured());
    EXPECT_FALSE(menu("sortMenu")->isEnabled());
    EXPECT_EQ(view->featuredList()->visibleSections().size(), 5);
    // Index 1 is the ≤4B entry. The filter works on the list already at hand, so it must not start
    // a search.
    menu("sizeMenu")->setCurrentIndex(1);
    pause();
    // An empty request log alone could mean that a search is still waiting out its pause; a clock
    // with no sleepers rules that out.
    EXPECT_EQ(clock->sleepers(), 0) << "no search waits to be sent";
    EXPECT_TRUE(searches().isEmpty());
    // The first title depends on the platform, so it is taken from the view itself. "General" and
    // "Coding" have no tiny models and disappear from the page.
    EXPECT_EQ(view->featuredList()->visibleSections(),
              (QStringList{view->featuredList()->visibleSections().first(), "Small & fast", "Reasoning"}));

    // Return in the field starts nothing either.
    QTest::keyClick(field(), Qt::Key_Return);
    pause();
    EXPECT_EQ(clock->sleepers(), 0) << "no search waits to be sent";
    EXPECT_TRUE(searches().isEmpty());
}

// The steps build on each other: query, scope and sort carry over from one to the next. The last
// step thus still sends the space as its query and sorts by createdAt, although it only changes
// the scope.
TEST_F(DiscoverViewTest, EachScopeAndSortSendsItsQueryItems) {
    hub.route("/api/models", FakeHub::Response::json("[]"));
    struct Step {
        // An expected std::nullopt means the item must be absent from the request, which is not
        // the same as being sent empty.
        std::function<void()> act;
        std::optional<QString> search, author, filter;
        QString sort;
    };
    const Step steps[] = {
        {[&] { ViewTestKit::type(field(), "qwen"); }, "qwen", "mlx-community", std::nullopt, "downloads"},
        {[&] {
             // Two changes fall within one pause and must lead to a single request. Erasing the
             // query alone would bring back the featured list; the new scope is what calls for a
             // search.
             setQuery("");
             chooseScope("scope.mlxCommunity");
         },
         std::nullopt, "mlx-community", std::nullopt, "downloads"},
        {[&] { chooseScope("scope.allMLX"); }, std::nullopt, std::nullopt, "mlx", "downloads"},
        {[&] { menu("sortMenu")->setCurrentIndex(1); }, std::nullopt, std::nullopt, "mlx", "likes"},
        {[&] { menu("sortMenu")->setCurrentIndex(2); }, std::nullopt, std::nullopt, "mlx", "createdAt"},
        {[&] { setQuery(" "); }, " ", std::nullopt, "mlx", "createdAt"},
        {[&] { chooseScope("scope.featured"); }, " ", "mlx-community", std::nullopt, "createdAt"},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        // Each step counts from zero; otherwise waitForAnswer(1) would be met by the request of
        // the step before.
        hub.clearRequests();
        step.act();
        ASSERT_TRUE(waitForAnswer(1));
        EXPECT_EQ(clock->sleepers(), 0) << "no later search waits to be sent";
        const QList<FakeHub::Request> sent = searches();
        ASSERT_EQ(sent.size(), 1); // one request per pause in typing
        const FakeHub::Request& r = sent.first();
        EXPECT_EQ(r.queryValue("search"), step.search);
        EXPECT_EQ(r.queryValue("author"), step.author);
        EXPECT_EQ(r.queryValue("filter"), step.filter);
        EXPECT_EQ(r.queryValue("sort"), step.sort);
        EXPECT_EQ(r.queryValue("limit"), QString("40"));
        EXPECT_EQ(r.queryValue("pipeline_tag"), QString("text-generation"));
        // The credential store is empty, so there is no token to send.
        EXPECT_FALSE(r.hasHeader("Authorization"));
        EXPECT_TRUE(menu("sortMenu")->isEnabled());
    }
}

TEST_F(DiscoverViewTest, SizeFilterWorksOnTheFetchedResults) {
    hub.route("/api/models",
              FakeHub::Response::json(list({summary("mlx-community/Qwen3-0.6B-4bit"),
                                            summary("mlx-community/Llama-3.1-8B-Instruct-4bit"),
                                            summary("mlx-community/OpenELM-270M-Instruct")})));
    setQuery("q");
    ASSERT_TRUE(waitForAnswer(1));
    EXPECT_EQ(cardIDs(*view), ids(view->results()));
    menu("sizeMenu")->setCurrentIndex(1); // ≤4B
    EXPECT_EQ(cardIDs(*view),
              (QStringList{"mlx-community/Qwen3-0.6B-4bit", "mlx-community/OpenELM-270M-Instruct"}));
    menu("sizeMenu")->setCurrentIndex(3); // 24B+: only the name without a count
    EXPECT_EQ(cardIDs(*view), (QStringList{"mlx-community/OpenELM-270M-Instruct"}));
    EXPECT_EQ(view->messageText(), "");
    // Both filter changes worked on the three results already fetched, without asking the Hub
    // again.
    EXPECT_EQ(searches().size(), 1);
}

TEST_F(DiscoverViewTest, TwoQuickSearchesShowOnlyTheSecondsResults) {
    hub.route("/api/models", [](const FakeHub::Request& r) {
        if (r.queryValue("search") == QString("first")) {
            // Answers only after a long while: the second search must abort it.
            FakeHub::Response slow = FakeHub::Response::json(list({summary("a/First-1B")}));
            slow.stallAfter = 0;
            return slow;
        }
        return FakeHub::Response::json(list({summary("a/Second-1B")}));
    });
    QList<QStringList> shown;
    // Connected before the first query, so it records each change of the results. Exactly one
    // entry at the end shows that the first search's answer did not appear even for a moment.
    QObject::connect(view.get(), &DiscoverView::resultsChanged, [&] { shown << ids(view->results()); });
    setQuery("first");
    pause();
    // The first search must have reached the Hub, so that the second one interrupts a running
    // request and not just a pause.
    ASSERT_TRUE(waitFor([&] { return searches().size() == 1 && view->searching(); }));
    setQuery("second");
    pause();
    ASSERT_TRUE(waitFor([&] { return !view->results().isEmpty(); }));
    EXPECT_EQ(ids(view->results()), QStringList{"a/Second-1B"});
    EXPECT_EQ(shown, (QList<QStringList>{{"a/Second-1B"}}));
    // Leaves time for the dropped search to report back. Its abort must not turn up as an error or
    // replace the second search's results.
    QTest::qWait(100);
    EXPECT_FALSE(view->searching());
    EXPECT_EQ(view->searchError(), std::nullopt);
    EXPECT_EQ(cardIDs(*view), QStringList{"a/Second-1B"});
}

TEST_F(DiscoverViewTest, ErasingTheQueryInFeaturedShowsTheListAtOnceAndDropsTheSearch) {
    FakeHub::Response stalled = FakeHub::Response::json(list({summary("a/Late-1B")}));
    stalled.stallAfter = 0;
    hub.route("/api/models", stalled);
    setQuery("late");
    EXPECT_FALSE(view->showsFeatured());
    // No search runs until the pause is over, and with empty results that already gives this
    // sentence; once the search is running the message goes away.
    EXPECT_EQ(view->messageText(), QString::fromUtf8("No MLX models found for “late”"));
    pause();
    ASSERT_TRUE(waitFor([&] { return view->searching(); }));
    EXPECT_EQ(view->messageText(), "");
    setQuery("");
    // The list is back without any pause, while the end of the running search may take some turns
    // of the event loop and is waited for.
    EXPECT_TRUE(view->showsFeatured());
    ASSERT_TRUE(waitFor([&] { return !view->searching(); }));
    EXPECT_TRUE(view->results().isEmpty());
    EXPECT_EQ(view->searchError(), std::nullopt);
}

TEST_F(DiscoverViewTest, FailuresAndEmptyAnswersShowTheirSentences) {
    // The sentence the Hub client itself gives for a cut connection.
    FakeHub::Response dropped = FakeHub::Response::json(list({summary("a/B-1B")}));
    // The answer announces 4000 bytes and is cut after 3, so the client sees an incomplete
    // transfer and not a short but whole reply.
    dropped.contentLength = 4000;
    dropped.dropAfter = 3;
    QString droppedSentence;
    hub.route("/api/models", dropped);
    try {
        // The text for a broken connection comes from the network layer, so it is obtained by
        // making the same failure happen once outside the view and is compared with what the view
        // shows.
        runTask(HubService(std::nullopt, hub.baseUrl())
                    .search("probe", HubService::Scope::allMLX, HubService::Sort::downloads, 40));
    } catch (...) {
        droppedSentence = sentenceOf(std::current_exception());
    }
    // If the probe did not throw, the sentence is still empty, and the "cut" case below would have
    // nothing to compare with.
    ASSERT_FALSE(droppedSentence.isEmpty());
    // The probe is in the same log and would otherwise count as the answer to the next search.
    hub.clearRequests();

    const struct {
        const char* query;
        FakeHub::Response answer;
        QString message;
        bool isError;
    } cases[] = {
        {"boom", FakeHub::Response::withStatus(500),
         HubService::HubError::http(500, "search").errorDescription(), true},
        {"nothing", FakeHub::Response::json("[]"), QString::fromUtf8("No MLX models found for “nothing”"),
         false},
        {"cut", dropped, droppedSentence, true},
    };
    // Results from an earlier search are cleared by a failure.
    hub.route("/api/models", FakeHub::Response::json(list({summary("a/Earlier-1B")})));
    setQuery("earlier");
    ASSERT_TRUE(waitForAnswer(1));
    ASSERT_EQ(cardIDs(*view), QStringList{"a/Earlier-1B"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        hub.clearRequests();
        hub.route("/api/models", c.answer);
        setQuery(QString::fromLatin1(c.query));
        ASSERT_TRUE(waitForAnswer(1));
        EXPECT_EQ(view->messageText(), c.message);
        auto* label = ViewTestKit::find<QLabel>(view.get(), "resultsMessage");
        const DynamicColor expected = c.isError ? OrvikTheme::danger : OrvikTheme::textTertiary;
        // The theme colour is dynamic, so it is resolved for this label before it is compared with
        // the label's palette.
        EXPECT_EQ(label->palette().color(QPalette::WindowText), expected.resolve(label));
        EXPECT_TRUE(cardIDs(*view).isEmpty());
    }
    // The next search clears the error as it starts.
    hub.clearRequests();
    hub.route("/api/models", FakeHub::Response::json(list({summary("a/Again-1B")})));
    setQuery("again");
    ASSERT_TRUE(waitForAnswer(1));
    EXPECT_EQ(view->searchError(), std::nullopt);
    EXPECT_EQ(cardIDs(*view), QStringList{"a/Again-1B"});
}

TEST_F(DiscoverViewTest, CardsShowTheVerdictOfTheirSizeAndTheirMarks) {
    hub.route(
        "/api/models",
        FakeHub::Response::json(list({
            summary("owner/Small-1B", R"("downloads":1234,"config":{"model_type":"llama"})"),
            summary("owner/Huge-70B", R"("downloads":0,"gated":"manual","config":{"model_type":"llama"})"),
            summary("owner/Odd-1B", R"("gated":false,"config":{"model_type":"Llama"})"),
            summary("owner/Hidden-3B", R"("config":{"model_type":"llama"})"),
        })));
    // Weights and config add up to 2'000'000'000 + 500 = 2'000'000'500 bytes. Counting the README
    // too would give 11'000'000'500, so a wrong sum is easy to see.
    hub.route(treePath("owner/Small-1B"), FakeHub::Response::json(tree({{"model.safetensors", 2'000'000'000},
                                                                        {"config.json", 500},
                                                                        {"README.md", 9'000'000'000}})));
    // 40 GB of weights cannot fit in the 16 GiB, about 17.2 GB, that the fixture reports.
    hub.route(treePath("owner/Huge-70B"),
              FakeHub::Response::json(tree({{"model.safetensors", 40'000'000'000}})));
    hub.route(treePath("owner/Odd-1B"), FakeHub::Response::withStatus(403));
    hub.route(treePath("owner/Hidden-3B"), FakeHub::Response::json(tree({{"model.safetensors", 1}})));
    // The height has to bring the third card into view but not the fourth: the test expects a size
    // request for Odd and none for Hidden. A change in card height may call for another number. It
    // is set before the search so that the cards are laid out in it from the start.
    view->resize(960, 330); // room for the first cards only
    setQuery("cards");
    ASSERT_TRUE(waitForAnswer(1));

    HubModelCard* small = view->card("owner/Small-1B");
    HubModelCard* huge = view->card("owner/Huge-70B");
    HubModelCard* odd = view->card("owner/Odd-1B");
    ASSERT_TRUE(small && huge && odd);
    // The sizes come from separate listings that are answered after the search itself, so they
    // need a wait of their own.
    ASSERT_TRUE(waitFor([&] { return small->totalBytes().has_value() && huge->totalBytes().has_value(); }));
    // Only what is required counts: the README is left out.
    EXPECT_EQ(*small->totalBytes(), 2'000'000'500);
    auto verdict = [](HubModelCard* card) {
        return ViewTestKit::find<VerdictBadge>(card, "verdictBadge");
    };
    // isVisibleTo asks whether the badge would show within its card, whatever the state of the
    // window around it.
    EXPECT_TRUE(verdict(small)->isVisibleTo(small));
    EXPECT_EQ(verdict(small)->verdict(), MemoryAdvisor::Verdict::fits);
    EXPECT_EQ(verdict(huge)->verdict(), MemoryAdvisor::Verdict::tooLarge);
    EXPECT_EQ(ViewTestKit::find<QLabel>(small->footer(), "sizeHintLabel")->text(),
              formatFileByteCount(2'000'000'500));

    auto shows = [](HubModelCard* card, const char* name) {
        return ViewTestKit::find<QWidget>(card, QString::fromLatin1(name))->isVisibleTo(card);
    };
    EXPECT_TRUE(shows(small, "downloadsLabel"));
    EXPECT_TRUE(shows(huge, "downloadsLabel")); // a count of 0 still shows
    // This result carries no download count at all, unlike the one with a count of 0.
    EXPECT_FALSE(shows(odd, "downloadsLabel"));
    EXPECT_FALSE(shows(small, "gatedLabel"));
    EXPECT_TRUE(shows(huge, "gatedLabel"));
    EXPECT_FALSE(shows(odd, "gatedLabel"));
    EXPECT_FALSE(shows(small, "unsupportedLabel"));
    EXPECT_TRUE(shows(odd, "unsupportedLabel"));
    EXPECT_EQ(ViewTestKit::find<QWidget>(odd, "unsupportedLabel")->toolTip(),
              QString::fromUtf8("Architecture “Llama” is not supported by the MLX engine"));
    // The tooltip is searched for a bare ampersand, which would not match if the text had been
    // turned into HTML.
    EXPECT_TRUE(ViewTestKit::find<QWidget>(huge, "gatedLabel")
                    ->toolTip()
                    .contains(QStringLiteral("Models & Storage")))
        << "shown as written, never escaped";

    // A listing that fails leaves the card without size or verdict, its Download still there.
    ASSERT_TRUE(waitFor([&] { return !hub.requests(treePath("owner/Odd-1B")).isEmpty(); }));
    // Gives the refusal time to reach the card, so that the missing size is the outcome of the
    // failure and not of a lookup still under way.
    QTest::qWait(200);
    EXPECT_FALSE(odd->totalBytes().has_value());
    EXPECT_FALSE(verdict(odd)->isVisibleTo(odd));
    EXPECT_EQ(odd->footer()->layoutShown(), DownloadStateFooter::Layout::notDownloaded);
    // The card below the visible part has not asked for its size.
    EXPECT_TRUE(hub.requests(treePath("owner/Hidden-3B")).isEmpty());
}

TEST_F(DiscoverViewTest, ACardListsItsSizeOnlyOnceItIsShown) {
    hub.route("/api/models", FakeHub::Response::json(list({summary("owner/Later-1B")})));
    hub.route(treePath("owner/Later-1B"), FakeHub::Response::json(tree({{"model.safetensors", 1000}})));
    // Hidden before the search, so the card is made while it cannot be seen.
    view->hide();
    setQuery("later");
    ASSERT_TRUE(waitForAnswer(1));
    ASSERT_NE(view->card("owner/Later-1B"), nullptr);
    // A request that must not happen cannot be waited for, so the test lets a short time go by and
    // then looks at the log.
    QTest::qWait(100);
    EXPECT_TRUE(hub.requests(treePath("owner/Later-1B")).isEmpty());
    view->show();
    ASSERT_TRUE(waitFor([&] { return view->card("owner/Later-1B")->totalBytes() == 1000; }));
    // Coming into view asks once, not once for each show or layout event.
    EXPECT_EQ(hub.requests(treePath("owner/Later-1B")).size(), 1);
}

TEST_F(DiscoverViewTest, ASizeLookupThatFailedIsTriedAgainWhenTheCardComesBack) {
    hub.route("/api/models", FakeHub::Response::json(list({summary("owner/Flaky-1B")})));
    hub.route(treePath("owner/Flaky-1B"), FakeHub::Response::withStatus(503));
    setQuery("flaky");
    ASSERT_TRUE(waitForAnswer(1));
    HubModelCard* card = view->card("owner/Flaky-1B");
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(waitFor([&] { return hub.requests(treePath("owner/Flaky-1B")).size() == 1; }));
    // Waits until the failed lookup is over. While it was still running, the missing retry below
    // would prove nothing.
    ASSERT_TRUE(waitFor([&] { return card->sizeRequested() && !card->sizeLookupRunning(); }));
    EXPECT_FALSE(card->totalBytes());
    // One pixel wider than the fixture's 960 is enough to cause a resize without moving the card
    // out of view.
    view->resize(961, 720); // a new look at what is in view
    QTest::qWait(50);
    EXPECT_EQ(hub.requests(treePath("owner/Flaky-1B")).size(), 1) << "no retry while it stays in view";

    // Out of view and back: asked again, and this time the size comes.
    hub.route(treePath("owner/Flaky-1B"), FakeHub::Response::json(tree({{"model.safetensors", 2000}})));
    // The new route is in place before this, so the retry meets the good answer. Hiding the whole
    // view counts as the card leaving view.
    view->hide();
    view->show();
    ASSERT_TRUE(waitFor([&] { return card->totalBytes() == 2000; }));
    EXPECT_EQ(hub.requests(treePath("owner/Flaky-1B")).size(), 2);
    view->hide();
    view->show();
    QTest::qWait(50);
    EXPECT_EQ(hub.requests(treePath("owner/Flaky-1B")).size(), 2) << "a known size is not asked again";
}

// Closes the view with two kinds of requests still open. Their late endings must not touch the
// destroyed view or its cards.
TEST_F(DiscoverViewTest, AViewClosedWhileItsRequestsRunIsLeftAlone) {
    FakeHub::Response stalled = FakeHub::Response::json("[]");
    stalled.stallAfter = 0;
    hub.route("/api/models", FakeHub::Response::json(list({summary("owner/Slow-1B")})));
    hub.route(treePath("owner/Slow-1B"), stalled);
    setQuery("slow");
    // This search is answered in full; only the file listing its card then asks for is left
    // hanging.
    ASSERT_TRUE(waitForAnswer(1));
    ASSERT_TRUE(waitFor([&] { return !hub.requests(treePath("owner/Slow-1B")).isEmpty(); }));
    // A search under way and a size listing under way when the view goes.
    hub.route("/api/models", stalled);
    setQuery("slower");
    pause();
    ASSERT_TRUE(waitFor([&] { return view->searching(); }));
    view.reset();
    // Lets the event loop run long enough for any leftover callback of the closed view to fire
    // while the test is still watching.
    QTest::qWait(300);
    // A second view on the same app starts afresh: neither the old query nor its results are
    // carried over.
    openView();
    EXPECT_TRUE(view->showsFeatured());
    EXPECT_TRUE(view->results().isEmpty());
}
