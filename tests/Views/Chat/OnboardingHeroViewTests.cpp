// The first-run screen and its starter cards over the real application model, download manager
// and catalogue, with the memory figure injected and the fake Hub over real HTTP.
#include "DesignSystem/OrvikTheme.h"
#include "Hub/DownloadManager.h"
#include "Services/AppDirectory.h"
#include "Services/ModelCatalog.h"
#include "ViewModels/AppModel.h"
#include "Views/Chat/ChatView.h"
#include "Views/Chat/OnboardingHeroView.h"
#include "Views/Chat/StarterCard.h"
#include "Views/Shared/InfoBadge.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Shared/VerdictBadge.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"
#include "support/FakeRepo.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QDir>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

using Verdict = MemoryAdvisor::Verdict;
using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

// Each test calls start() first and then showHero(), or builds its own ChatView, because the views
// are handed a raw pointer to the application model. The application folder is wiped before and
// after each test, so a model installed by one test cannot turn the next one's first run into an
// ordinary chat.
class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        // The order matters: the views were given a raw pointer to the model, so their window goes
        // first. Downloads still under way are then waited for before the model that owns their
        // manager is destroyed.
        window.reset();
        if (app)
            runTask(app->downloads()->settled());
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    // The default hub is a loopback address, so a test that passes none does not reach out to a
    // public server. The memory tick is set to an hour, longer than a test runs, so that it does
    // not interfere.
    void start(const QUrl& hub = QUrl(QStringLiteral("http://127.0.0.1:9"))) {
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = hub;
        env.memoryTickInterval = std::chrono::hours(1);
        app = std::make_unique<AppModel>(env);
    }

    // Replaces the window of an earlier call, which deletes the hero in it, so a pointer returned
    // before is dead once this is called again. The memory source is set before the window is
    // shown, so the cards on screen answer to the injected figure and not to the machine's. The
    // wait uses EXPECT_TRUE because gtest's fatal assertions need a function that returns void.
    OnboardingHeroView* showHero(quint64 memory, QSize size = {1000, 700}) {
        window = std::make_unique<QWidget>();
        window->resize(size);
        auto* hero = new OnboardingHeroView(app.get(), window.get());
        hero->setPhysicalMemorySource([memory] { return memory; });
        hero->setGeometry(0, 0, size.width(), size.height());
        EXPECT_TRUE(ViewTestKit::showAndWait(window.get()));
        return hero;
    }

    // Members are destroyed in reverse order, so with app declared before window the views would
    // go before the model even without TearDown().
    std::unique_ptr<AppModel> app;
    std::unique_ptr<QWidget> window;
};

// Whether a widget handed to deleteLater() has gone, once its deferred deletion has run.
template <typename T> bool gone(const QPointer<T>& widget) {
    // Qt can hold back a deferred deletion while a nested event loop runs, so spinning alone might
    // never delete the widget; the event is therefore sent to it directly. A widget that was never
    // handed to deleteLater() has no such event, stays alive and makes the result false.
    return spinUntil([&] {
        if (widget)
            QCoreApplication::sendPostedEvents(widget.data(), QEvent::DeferredDelete);
        return widget.isNull();
    });
}

// Keeps the order of the cards, so comparing the result with a list of picks checks their sequence
// as well as their presence.
QStringList repoIDs(const QList<StarterCard*>& cards) {
    QStringList ids;
    for (const StarterCard* card : cards)
        ids << card->model().repoID;
    return ids;
}

} // namespace

// The expected cards come from the catalogue, asked for four picks at the same memory figure. The
// test therefore pins that the hero passes on the catalogue's choice in its order, and stays valid
// when the catalogue's models for the larger figures change.
TEST_F(OnboardingTest, TheHeroNamesTheMemoryAndOffersThePicksForIt) {
    start();
    struct Case {
        quint64 memory;
        QString figure;
    };
    // The first two figures are whole binary gigabytes written out: 16 × 1073741824 = 17179869184,
    // and 24 × 1073741824 = 25769803776. The shifted ones need the ULL suffix, since 8 << 30 does
    // not fit in an int.
    for (const Case& c : QList<Case>{{17179869184ULL, QStringLiteral("16")},
                                     {25769803776ULL, QStringLiteral("24")},
                                     {8ULL << 30, QStringLiteral("8")},
                                     {64ULL << 30, QStringLiteral("64")},
                                     {0, QStringLiteral("0")}}) {
        // Each round shows a new window with a new hero, so no card is carried over from the
        // previous memory figure.
        OnboardingHeroView* hero = showHero(c.memory);
        EXPECT_EQ(hero->title(), QStringLiteral("Download your first model"));
        EXPECT_TRUE(hero->message().endsWith(QStringLiteral("sized for your ") + c.figure +
                                             QStringLiteral(" GB of memory.")))
            << hero->message().toStdString();
        QStringList expected;
        for (const CatalogModel& pick : ModelCatalog::starterPicks(4, c.memory))
            expected << pick.repoID;
        EXPECT_EQ(repoIDs(hero->cards()), expected) << c.figure.toStdString();
        EXPECT_LE(hero->cards().size(), 4);
        for (StarterCard* card : hero->cards()) {
            // Every card is offered whatever its verdict, and shows it.
            EXPECT_EQ(card->verdictBadge()->verdict(), card->model().verdict(c.memory));
            EXPECT_TRUE(card->downloadButton()->isEnabled());
            EXPECT_TRUE(card->isVisible());
            // The badges are read by index below, so a wrong count has to end the test here rather
            // than read past the list.
            ASSERT_EQ(card->infoBadges().size(), 3);
            EXPECT_EQ(card->infoBadges()[0]->text(), card->model().params);
            EXPECT_EQ(card->infoBadges()[1]->text(), card->model().quant);
            // The size has one decimal even when it is whole, so 12 reads "12.0 GB".
            EXPECT_EQ(card->infoBadges()[2]->text(), QString::asprintf("%.1f GB", card->model().sizeGB));
        }
    }
    // With no memory to speak of only the fixed first pick is left, judged too large.
    OnboardingHeroView* hero = showHero(0);
    ASSERT_EQ(hero->cards().size(), 1);
    EXPECT_TRUE(hero->cards()[0]->model().repoID.contains(QStringLiteral("Qwen3-0.6B")));
    EXPECT_EQ(hero->cards()[0]->verdictBadge()->verdict(), Verdict::tooLarge);
    // This call destroys the window of the previous one, so hero is dangling from here on and must
    // not be used again.
    EXPECT_EQ(showHero(64ULL << 30)->cards().size(), 4);
}

TEST_F(OnboardingTest, CardsLineUpAndTheRowStaysCentredWhenNarrow) {
    start();
    OnboardingHeroView* hero = showHero(64ULL << 30, {700, 700});
    const QList<StarterCard*> cards = hero->cards();
    ASSERT_EQ(cards.size(), 4);
    // Both indexes start at the first card and move only on a strictly shorter or longer blurb, so
    // among equals the earliest wins.
    qsizetype shortest = 0, longest = 0;
    for (qsizetype i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i]->width(), StarterCard::kWidth);
        EXPECT_EQ(cards[i]->sizeHint().height(), cards[0]->sizeHint().height())
            << "short and long blurbs take the same room";
        if (cards[i]->model().blurb.size() < cards[shortest]->model().blurb.size())
            shortest = i;
        if (cards[i]->model().blurb.size() > cards[longest]->model().blurb.size())
            longest = i;
    }
    // If all blurbs had the same length, both indexes would still be 0 and the height check below
    // would compare a card with itself.
    ASSERT_NE(shortest, longest);
    EXPECT_EQ(cards[shortest]->blurb()->height(), cards[longest]->blurb()->height());
    // 856 px of cards in a 700 px window: it overflows evenly on both sides, window size unchanged.
    EXPECT_EQ(window->width(), 700);
    // Both gaps are negative when the row overflows. With 856 px of cards in 700 px, 156 px are
    // too many, so the row starts at 0 - 78 and ends at 778, giving -78 on the left and 700 - 778
    // = -78 on the right. The tolerance of 1 allows for an odd overflow that cannot be halved.
    const int left = cards.first()->mapTo(hero, QPoint(0, 0)).x();
    const int right = hero->width() - cards.last()->mapTo(hero, QPoint(cards.last()->width(), 0)).x();
    EXPECT_LE(std::abs(left - right), 1);
    // A minimum width taken from the row of cards would keep a layout from making the hero
    // narrower than 856 px, and so would widen the window.
    EXPECT_LT(hero->minimumSizeHint().width(), 700);
}

TEST_F(OnboardingTest, BadgesThatDoNotFitGiveWayWidestFirst) {
    start();
    OnboardingHeroView* hero = showHero(64ULL << 30);
    // Records whether at least one badge was really cut. Without the final check on it, the test
    // would also pass if all the labels fitted and the squeezing never happened.
    bool squeezed = false;
    for (StarterCard* card : hero->cards()) {
        const QList<InfoBadge*> badges = card->infoBadges();
        // The badges' geometry is relative to their parent, so the right edge has to be held
        // against this row's width and not against the card's.
        QWidget* row = badges.first()->parentWidget();
        EXPECT_LE(badges.last()->geometry().right(), row->width()) << card->model().repoID.toStdString();
        // The size stays whole; the longer labels give way.
        EXPECT_EQ(badges[2]->width(), badges[2]->sizeHint().width()) << card->model().repoID.toStdString();
        for (InfoBadge* badge : badges) {
            // A badge narrower than its size hint has lost part of its label, and that is the one
            // condition under which a tooltip is expected.
            const bool cut = badge->width() < badge->sizeHint().width();
            squeezed = squeezed || cut;
            // A cut label shows whole in its tooltip; a whole one has none.
            EXPECT_EQ(badge->toolTip(), cut ? badge->text() : QString()) << badge->text().toStdString();
        }
    }
    EXPECT_TRUE(squeezed) << "the 64 GiB picks carry labels too long for a card";
}

TEST_F(OnboardingTest, HoverTurnsTheOutlineToTheAccent) {
    start();
    OnboardingHeroView* hero = showHero(64ULL << 30);
    StarterCard* card = hero->cards().first();
    EXPECT_DOUBLE_EQ(card->outlineWidth(), 0.5);
    EXPECT_EQ(card->outlineColor(), OrvikTheme::border.resolve(card));
    ViewTestKit::hover(card);
    EXPECT_TRUE(card->hovering());
    EXPECT_DOUBLE_EQ(card->outlineWidth(), 1.0);
    // The expected outline is the accent at 40 per cent opacity. QColor::rgb() leaves the alpha
    // out, so the colour itself is compared exactly, while the alpha is compared separately with a
    // tolerance because QColor stores rounded integer components.
    QColor accent = OrvikTheme::accent().resolve(card);
    accent.setAlphaF(0.4f);
    EXPECT_EQ(card->outlineColor().rgb(), accent.rgb());
    EXPECT_NEAR(card->outlineColor().alphaF(), 0.4, 0.01);
    ViewTestKit::unhover(card);
    EXPECT_FALSE(card->hovering());
    // Leaving the card has to restore the resting border colour, not merely clear the hover flag.
    EXPECT_EQ(card->outlineColor(), OrvikTheme::border.resolve(card));
}

TEST_F(OnboardingTest, BrowseShowsTheLibrary) {
    start();
    OnboardingHeroView* hero = showHero(16ULL << 30);
    ViewTestKit::click(hero->browseButton());
    // The press is judged by the route in the application model, so no library view has to exist
    // for this test.
    EXPECT_EQ(app->route(), AppModel::DetailRoute::library);
}

TEST_F(OnboardingTest, ASecondPressBeforeTheJobExistsStartsNothingMore) {
    FakeHub hub;
    const QString repoID = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
    const QList<TestSupport::RepoFileSpec> files = TestSupport::modelFiles();
    TestSupport::serveRepo(hub, repoID, files);
    // The listing is held until the test lets it go, so both presses fall before any job exists.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The listing is written by hand because the route below takes the place of the one from
    // serveRepo(). A comma goes before every entry but the first, when the text is still only the
    // opening bracket and its size is 1.
    QByteArray listing = "[";
    for (const auto& f : files)
        listing += (listing.size() > 1 ? "," : "") + QByteArray(R"({"type":"file","path":")") +
                   f.path.toUtf8() + R"(","size":)" + QByteArray::number(f.content.size()) + "}";
    listing += "]";
    hub.route(TestSupport::treePath(repoID), [release, listing](const FakeHub::Request&) {
        // At most 1000 waits of 10 ms, about ten seconds, so a test that ends before releasing the
        // listing does not block the handler for good.
        for (int i = 0; i < 1000 && !release->load(); ++i)
            QThread::msleep(10);
        return FakeHub::Response::json(listing);
    });
    start(hub.baseUrl());
    OnboardingHeroView* hero = showHero(16ULL << 30);
    StarterCard* card = hero->cards().first();
    ASSERT_EQ(card->model().repoID, repoID);

    ViewTestKit::click(card->downloadButton());
    // Seeing the listing request arrive proves that the first press is under way, which makes the
    // second press fall into the gap between request and job.
    spinUntil([&] { return !hub.requests(TestSupport::treePath(repoID)).isEmpty(); });
    ASSERT_TRUE(app->downloads()->tasks().isEmpty()) << "no job before the listing is back";
    ViewTestKit::click(card->downloadButton());
    // The condition is never true, so this simply runs the event loop for 200 ms. A second listing
    // request, had the second press caused one, gets time to reach the hub and be counted below.
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    release->store(true);
    ASSERT_TRUE(spinUntil([&] {
        // There is no task for the repository until the listing is back, so the result is tested
        // before its state is read.
        const auto job = app->downloads()->task(repoID);
        return job && job->state == DownloadTask::State::completed;
    }));
    // The request counts below are final only once the downloads have settled. The hub is also a
    // local that is destroyed before TearDown() runs, so its work has to end here.
    runTask(app->downloads()->settled());
    EXPECT_EQ(hub.requests(TestSupport::treePath(repoID)).size(), 1) << "one listing";
    EXPECT_EQ(app->downloads()->tasks().size(), 1);
    for (const auto& f : files)
        EXPECT_EQ(hub.requests(TestSupport::resolvePath(repoID, f.path)).size(), 1) << f.path.toStdString();
}

TEST_F(OnboardingTest, AFailedStarterDownloadStaysOnItsCardWithRetry) {
    FakeHub hub;
    const QString repoID = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
    const QList<TestSupport::RepoFileSpec> files = TestSupport::modelFiles();
    TestSupport::serveRepo(hub, repoID, files);
    // Set after serveRepo() so that it replaces the working listing. The download then fails at
    // its first step, before any file is asked for.
    hub.route(TestSupport::treePath(repoID), FakeHub::Response::withStatus(503));
    start(hub.baseUrl());
    window = std::make_unique<QWidget>();
    window->resize(1000, 700);
    auto* view = new ChatView(app.get(), window.get());
    view->setGeometry(0, 0, 1000, 700);
    ASSERT_TRUE(ViewTestKit::showAndWait(window.get()));
    ASSERT_EQ(view->page(), TranscriptRules::ChatPage::onboarding);
    // The view owns the hero and drops it when the page changes, so guarded pointers are used to
    // tell whether the hero and its card are still alive.
    QPointer<OnboardingHeroView> hero = view->onboardingHero();
    // ChatView made this hero itself, before a memory figure could be injected. The source is
    // therefore replaced afterwards and refresh() applies it, and the card is fetched only after
    // that.
    hero->setPhysicalMemorySource([] { return 16ULL << 30; });
    hero->refresh();
    QPointer<StarterCard> card = hero->cards().first();
    ASSERT_EQ(card->model().repoID, repoID);
    EXPECT_FALSE(card->failureLabel()->isVisible());
    EXPECT_FALSE(card->retryButton()->isVisible());
    // The resting height, the title's position and the blurb's lower edge are measured before the
    // failure, so that the checks below can tell growth downwards from a shift of the whole
    // screen.
    const int restingHeight = card->height();
    const QPoint titleAt = hero->findChild<QWidget*>(QStringLiteral("heroTitle"))->mapTo(hero, QPoint());
    const int blurbBottom = card->blurb()->geometry().bottom();

    // The failure's sentence and Retry stand on the card the download was started from.
    ViewTestKit::click(card->downloadButton());
    ASSERT_TRUE(spinUntil([&] {
        const auto job = app->downloads()->task(repoID);
        return job && job->state == DownloadTask::State::failed;
    }));
    runTask(app->downloads()->settled());
    EXPECT_EQ(view->page(), TranscriptRules::ChatPage::onboarding);
    // Compares the address with the hero from before the press. A hero made anew would show the
    // same texts but lose the state of its cards.
    ASSERT_EQ(view->onboardingHero(), hero.data()) << "the same hero, not one made again";
    ASSERT_FALSE(card.isNull());
    const QString sentence = *app->downloads()->task(repoID)->errorDescription;
    EXPECT_FALSE(sentence.isEmpty());
    EXPECT_EQ(card->failureLabel()->text(), sentence);
    EXPECT_TRUE(card->failureLabel()->isVisible());
    EXPECT_TRUE(card->retryButton()->isVisible());
    EXPECT_FALSE(card->downloadButton()->isVisible());
    // The card grows downwards to hold the sentence under its blurb and Retry under that, and the
    // screen above it stays where it was.
    QCoreApplication::sendPostedEvents();
    // The geometry is read only after the posted events above are delivered, since Qt posts layout
    // requests rather than acting on them at once.
    const QRect failure = card->failureLabel()->geometry();
    const QRect retry = card->retryButton()->geometry();
    EXPECT_EQ(card->blurb()->geometry().bottom(), blurbBottom);
    EXPECT_GT(failure.top(), blurbBottom);
    // The label must be as tall as its text needs at this width, or a wrapped sentence would lose
    // its last lines.
    EXPECT_GE(failure.height(), card->failureLabel()->heightForWidth(failure.width()));
    EXPECT_GT(retry.top(), failure.bottom());
    // QRect::bottom() is the last row of pixels inside the button and height() - 1 is the last row
    // of the card, so this leaves at least kPadding rows under Retry.
    EXPECT_LE(retry.bottom() + StarterCard::kPadding, card->height() - 1);
    EXPECT_GT(card->height(), restingHeight);
    EXPECT_EQ(hero->findChild<QWidget*>(QStringLiteral("heroTitle"))->mapTo(hero, QPoint()), titleAt);
    EXPECT_EQ(hero->cards()[1]->height(), restingHeight) << "the other cards keep their height";

    // Retry on the card starts it again; once it runs the first run is over, and the model installs.
    TestSupport::serveRepo(hub, repoID, files);
    // The repository was served again just before this, which replaces the 503 listing; pressed
    // any earlier, Retry would only fail again.
    ViewTestKit::click(card->retryButton());
    ASSERT_TRUE(spinUntil([&] { return !app->store()->models().isEmpty(); }));
    runTask(app->downloads()->settled());
    EXPECT_EQ(app->downloads()->task(repoID)->state, DownloadTask::State::completed);
    EXPECT_NE(view->page(), TranscriptRules::ChatPage::onboarding);
    // The page has already changed, but the hero itself goes by deferred deletion, which gone()
    // has to run.
    EXPECT_TRUE(gone(hero));
}

TEST_F(OnboardingTest, TheChatViewShowsANewHeroOnEachEntry) {
    start();
    window = std::make_unique<QWidget>();
    window->resize(1000, 700);
    auto* view = new ChatView(app.get(), window.get());
    view->setGeometry(0, 0, 1000, 700);
    ASSERT_TRUE(ViewTestKit::showAndWait(window.get()));
    ASSERT_EQ(view->page(), TranscriptRules::ChatPage::onboarding);
    QPointer<OnboardingHeroView> first = view->onboardingHero();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    // The entrance has to be at its end value as soon as the window is shown, since nothing here
    // waits for an animation.
    EXPECT_DOUBLE_EQ(first->entrance(), 1.0);

    TestSupport::makeModelFolder(AppDirectory::path() + QStringLiteral("/Models"),
                                 QStringLiteral("owner/model"));
    // The folder was only written to disk, so the store learns of it through this rescan. The page
    // is checked directly afterwards without spinning, so the switch has to happen within the
    // call.
    app->store()->rescan();
    EXPECT_EQ(view->page(), TranscriptRules::ChatPage::conversation);
    EXPECT_EQ(view->onboardingHero(), nullptr);
    EXPECT_TRUE(gone(first)) << "the hero leaves with the page";

    app->store()->deleteModel(QStringLiteral("owner/model"));
    ASSERT_EQ(view->page(), TranscriptRules::ChatPage::onboarding);
    // The first hero is known to be deleted by now, so the one found here must be a new one.
    ASSERT_NE(view->onboardingHero(), nullptr);
    EXPECT_TRUE(view->onboardingHero()->isVisible());
}
