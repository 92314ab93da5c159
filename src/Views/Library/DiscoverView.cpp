/*
 * Lets the user search Hugging Face for models and lists the answers as cards, or shows a curated
 * list when no search applies. A change of text, scope or order goes through debounceSearch, which
 * cancels the search before it and starts a coroutine that sleeps, asks the Hub and hands its
 * answer to finishSearch. Epoch numbers decide whose answer counts, since a cancelled search can
 * still come back late. refreshResults then brings message and cards in line with the stored
 * results, and a deferred pass tells each card whether it is on screen. The size filter works on
 * results already held and sends nothing.
 */
#include "Views/Library/DiscoverView.h"

#include "DesignSystem/Icons.h"
#include "DesignSystem/OrvikTheme.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/DownloadStateFooter.h"
#include "Views/Library/FeaturedList.h"
#include "Views/Library/HubModelCard.h"
#include "Views/Library/LibraryColumn.h"
#include "Views/Shared/Picker.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/SearchField.h"
#include "Views/Shared/SegmentedControl.h"
#include "Views/Shared/Separator.h"
#include "Views/Shared/Spinner.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Names a segment by its scope rather than its position, so the object names stay the same if the
// order of scopes changes.
QString objectNameOf(HubService::Scope scope) {
    switch (scope) {
    case HubService::Scope::featured:
        return QStringLiteral("scope.featured");
    case HubService::Scope::mlxCommunity:
        return QStringLiteral("scope.mlxCommunity");
    case HubService::Scope::allMLX:
        return QStringLiteral("scope.allMLX");
    }
    // Reached only by a value outside the enumerators, which gets an empty name.
    return {};
}

} // namespace

DiscoverView::DiscoverView(AppModel* app, QWidget* parent)
    : QWidget(parent), m_app(app), m_memory(systemPhysicalMemory()) {
    setObjectName(QStringLiteral("DiscoverView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildControls());
    layout->addWidget(new Separator(Qt::Horizontal, Separator::Weight::full, this));

    // The stack must exist before the results page is built, because buildResults uses it as the
    // parent of the scroll area.
    m_content = new QStackedWidget(this);
    m_featured = new FeaturedList(m_app, m_memory, m_content);
    m_content->addWidget(m_featured);
    m_content->addWidget(buildResults());
    layout->addWidget(m_content, 1);
    // Comes last because it touches the sort picker, the message and both pages, which the two
    // build methods create.
    refreshContent();
}

DiscoverView::~DiscoverView() {
    // A search still waiting or running is aborted; what it would write is dropped with the view.
    m_searchTask.cancel();
}

// The source is replaced inside the holder that the featured list and the cards were given when
// they were made, so none of them needs a new pointer. They are then refreshed, each card with the
// summary it already has, so that what they show follows the new figure.
void DiscoverView::setPhysicalMemorySource(std::function<quint64()> source) {
    *m_memory = std::move(source);
    m_featured->refresh();
    for (HubModelCard* card : std::as_const(m_cards))
        card->setSummary(card->summary());
}

QWidget* DiscoverView::buildControls() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("discoverControls"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);

    auto* box = new SearchField(QStringLiteral("Search Hugging Face\u2026"), SearchField::Fill::surface, bar);
    box->setMaximumWidth(280);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_field = box->field();
    m_field->setObjectName(QStringLiteral("searchField"));
    m_spinner = new Spinner(Spinner::Size::small, box);
    m_spinner->setObjectName(QStringLiteral("searchSpinner"));
    m_spinner->hide();
    box->addTrailing(m_spinner);
    // The field takes its full 280 before the flexible space takes any of the row.
    row->addWidget(box, 1000);
    // Only a change of the text searches; Return starts nothing.
    connect(m_field, &QLineEdit::textChanged, this, &DiscoverView::setQuery);

    // One list gives the labels, the object names and the meaning of a segment index, so the three
    // cannot drift apart. The handler below keeps its own copy of it.
    const QList<HubService::Scope> scopes = DiscoverRules::allScopes();
    QStringList labels;
    for (HubService::Scope scope : scopes)
        labels.append(DiscoverRules::label(scope));
    auto* track = new SegmentedControl(labels, SegmentedControl::Size::small, bar);
    track->setObjectName(QStringLiteral("scopeControl"));
    track->setFixedWidth(300);
    for (int i = 0; i < scopes.size(); ++i) {
        track->segment(i)->setObjectName(objectNameOf(scopes[i]));
        // The starting segment is chosen before the signal is connected, so this choice does not
        // come back through setScope.
        if (scopes[i] == m_scope)
            track->setCurrent(i);
    }
    // An index outside the list, such as -1 for no selection, falls back to Featured.
    connect(track, &SegmentedControl::currentChanged, this,
            [this, scopes](int index) { setScope(scopes.value(index, HubService::Scope::featured)); });
    row->addWidget(track);
    row->addStretch(1);

    QStringList sizes;
    for (SizeClass size : DiscoverRules::allSizeClasses())
        sizes.append(DiscoverRules::label(size));
    auto* sizePicker = new Picker(QStringLiteral("Size"), sizes, bar);
    sizePicker->setFixedWidth(120);
    m_sizeMenu = sizePicker->menu();
    m_sizeMenu->setObjectName(QStringLiteral("sizeMenu"));
    row->addWidget(sizePicker);
    // The combo box reports -1 when nothing is selected; value() then gives its default, so the
    // filter falls back to letting any size through.
    connect(m_sizeMenu, &QComboBox::currentIndexChanged, this, [this](int index) {
        setSizeFilter(DiscoverRules::allSizeClasses().value(index, SizeClass::any));
    });

    QStringList sorts;
    for (HubService::Sort sort : DiscoverRules::allSorts())
        sorts.append(DiscoverRules::label(sort));
    auto* sortPicker = new Picker(QStringLiteral("Sort"), sorts, bar);
    sortPicker->setFixedWidth(130);
    // Picker and title are kept apart from the menu because refreshContent disables the one and
    // dims the other while the featured list shows.
    m_sortPicker = sortPicker;
    m_sortMenu = sortPicker->menu();
    m_sortMenu->setObjectName(QStringLiteral("sortMenu"));
    m_sortTitle = sortPicker->title();
    row->addWidget(m_sortPicker);
    connect(m_sortMenu, &QComboBox::currentIndexChanged, this, [this](int index) {
        setSort(DiscoverRules::allSorts().value(index, HubService::Sort::downloads));
    });
    return bar;
}

QWidget* DiscoverView::buildResults() {
    m_resultsArea = new QScrollArea(m_content);
    m_resultsArea->setObjectName(QStringLiteral("searchResults"));
    m_resultsArea->setFrameShape(QFrame::NoFrame);
    // The content takes the width of the viewport, so long text has to fit or wrap; with the
    // horizontal bar switched off, wider content could not be reached.
    m_resultsArea->setWidgetResizable(true);
    m_resultsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_resultsArea->viewport()->setAutoFillBackground(false);

    // Made without a parent; setWidget below hands it to the scroll area, which owns it from then
    // on.
    auto* content = new QWidget;
    auto* column = LibraryColumn::install(content, QMargins(20, 20, 20, 20));

    // The order in this layout is a rule that refreshResults relies on: the message at index 0,
    // cards from index 1, the stretch behind them to keep a short list at the top.
    m_resultsLayout = new QVBoxLayout(column);
    m_resultsLayout->setContentsMargins(0, 0, 0, 0);
    m_resultsLayout->setSpacing(12);
    m_message = new PlainLabel(
        QString(), OrvikTheme::body(), [] { return OrvikTheme::textTertiary; }, column);
    m_message->setObjectName(QStringLiteral("resultsMessage"));
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_message->setContentsMargins(0, 24, 0, 0);
    m_resultsLayout->addWidget(m_message);
    m_resultsLayout->addStretch(1);
    m_resultsArea->setWidget(content);

    // Scrolling changes the value; cards added, removed or filtered change the range. Either can
    // bring a card into view, so both ask for a new pass.
    connect(m_resultsArea->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &DiscoverView::scheduleReveal);
    connect(m_resultsArea->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &DiscoverView::scheduleReveal);
    return m_resultsArea;
}

bool DiscoverView::showsFeatured() const {
    return DiscoverRules::showsFeatured(m_scope, m_query);
}

// Walks the results and not the card hash, because a QHash has no useful order. A result without a
// card is skipped, which happens inside resultsChanged: finishSearch emits it before
// refreshResults builds the new cards.
QList<HubModelCard*> DiscoverView::visibleCards() const {
    QList<HubModelCard*> cards;
    for (const HubService::ModelSummary& result : DiscoverRules::filteredResults(m_results, m_sizeFilter))
        if (HubModelCard* card = m_cards.value(result.id))
            cards.append(card);
    return cards;
}

// isHidden tells whether the label itself was hidden, while isVisible would also be false when the
// whole tab is out of view. The text therefore reads the same in both cases.
QString DiscoverView::messageText() const {
    return m_message->isHidden() ? QString() : m_message->text();
}

// --- Changes of the controls ------------------------------------------------------------------

void DiscoverView::setQuery(const QString& query) {
    // The same text again must not restart the wait or abort a request that already answers it.
    if (query == m_query)
        return;
    m_query = query;
    // The page switches at once, and only the request waits. Until it answers, the previous
    // results stay listed.
    refreshContent();
    debounceSearch();
}

void DiscoverView::setScope(HubService::Scope scope) {
    if (scope == m_scope)
        return;
    m_scope = scope;
    refreshContent();
    debounceSearch();
}

// The order does not decide which page shows, so the content is left alone. While the featured
// list shows, the new order is just remembered for the next search.
void DiscoverView::setSort(HubService::Sort sort) {
    if (sort == m_sort)
        return;
    m_sort = sort;
    debounceSearch();
}

void DiscoverView::setSizeFilter(SizeClass size) {
    if (size == m_sizeFilter)
        return;
    m_sizeFilter = size;
    // Both pages get the filter, including the one out of sight, so switching between them needs
    // no catching up.
    m_featured->setSizeFilter(size);
    refreshResults();
}

// --- Searching --------------------------------------------------------------------------------

void DiscoverView::debounceSearch() {
    m_searchTask.cancel();
    // Raised even when no search follows. Typing one letter under Featured gives epoch 1; clearing
    // the field gives epoch 2 and returns below, so an answer that still arrives for epoch 1 no
    // longer matches and is dropped.
    ++m_epoch;
    if (showsFeatured())
        return;
    // The search works on copies taken now. A later change of a control does not alter it but
    // replaces it.
    const quint64 epoch = m_epoch;
    const QPointer<DiscoverView> self(this);
    const QString query = m_query;
    // Typed text under Featured also gets here, so DiscoverRules turns the selected scope into the
    // one to send.
    const HubService::Scope scope = DiscoverRules::sentScope(m_scope);
    const HubService::Sort sort = m_sort;
    m_searchTask = TaskHandle::start(nullptr, [self, epoch, query, scope, sort](CancellationToken token) {
        return searchTask(self, epoch, query, scope, sort, token);
    });
}

// Builds a fresh client from the current settings on each call. An empty token is passed as no
// token at all, and the address is the one the download manager uses, so search and download talk
// to the same Hub.
HubService DiscoverView::makeClient() const {
    const QString token = m_app->settings()->hfToken();
    return HubService(token.isEmpty() ? std::nullopt : std::optional<QString>(token),
                      m_app->downloads()->hub().baseUrl());
}

// Static, with a guarded pointer in place of this, because the coroutine can resume after the view
// is gone. The pointer is tested again after each co_await, before the view is touched, and the
// arguments are taken by value so that they live in the coroutine itself.
QCoro::Task<> DiscoverView::searchTask(QPointer<DiscoverView> view, quint64 epoch, QString query,
                                       HubService::Scope scope, HubService::Sort sort,
                                       CancellationToken token) {
    if (!view)
        co_return;
    // A shared pointer of its own keeps the clock alive through the sleep even if the view goes
    // away meanwhile.
    const std::shared_ptr<const Clock> clock = view->m_app->clock();
    // Each change cancels this sleep and starts another. With changes at 0 ms and 200 ms the first
    // never sends, and the second sends at about 550 ms.
    co_await clock->sleep(kDebounce, token);
    if (token.isCancelled() || !view)
        co_return;
    view->beginSearch(epoch);
    // The token is read as the search starts, so a new one applies from the next search on.
    const HubService client = view->makeClient();
    // If both stay empty the search was cancelled; finishSearch then changes neither results nor
    // error.
    std::optional<QList<HubService::ModelSummary>> results;
    std::optional<QString> error;
    try {
        results = co_await client.search(query, scope, sort, kSearchLimit, token);
    } catch (const CancelledError&) {
    } catch (...) {
        // An abort of a superseded request is the cancellation, whatever the transport calls it.
        if (!token.isCancelled())
            error = sentenceOf(std::current_exception());
    }
    if (!view)
        co_return;
    // An answer that arrived in spite of the cancellation is thrown away here. finishSearch is
    // called all the same, because it may have to stop the spinner.
    view->finishSearch(epoch, token.isCancelled() ? std::nullopt : std::move(results), std::move(error));
}

// Marks the end of the wait and the start of the request. An error from the search before stays
// readable through the wait and is cleared only here.
void DiscoverView::beginSearch(quint64 epoch) {
    if (epoch != m_epoch)
        return;
    // Takes the spinner over from any older request, which from now on can no longer stop it.
    m_searchingEpoch = epoch;
    setSearching(true);
    if (m_searchError) {
        m_searchError.reset();
        Q_EMIT searchErrorChanged();
    }
    refreshResults();
}

// Two separate tests, since writing results and stopping the spinner have different owners. Say
// search 1 is running and a letter is typed: the epoch becomes 2 and search 1 ends cancelled. It
// writes nothing, as 1 is not 2, but it still owns the spinner and stops it. Had search 2 begun
// already, the spinner would be its own and keep turning.
void DiscoverView::finishSearch(quint64 epoch, std::optional<QList<HubService::ModelSummary>> results,
                                std::optional<QString> error) {
    // Only the newest search writes what it found; an older one that answered late changes nothing.
    if (epoch == m_epoch) {
        // An empty list is an answer too: it replaces the old results and so removes their cards.
        if (results) {
            m_results = std::move(*results);
            Q_EMIT resultsChanged();
        } else if (error) {
            // Error and results are both set before either signal goes out, so a slot never sees
            // the new error beside the old results.
            m_searchError = std::move(error);
            m_results.clear();
            Q_EMIT searchErrorChanged();
            Q_EMIT resultsChanged();
        }
    }
    if (epoch == m_searchingEpoch)
        setSearching(false);
    // Also runs for an outdated search, because the message depends on whether a search is under
    // way.
    refreshResults();
}

void DiscoverView::setSearching(bool searching) {
    if (searching == m_searching)
        return;
    m_searching = searching;
    m_spinner->setVisible(searching);
    Q_EMIT searchingChanged();
}

// --- Content ----------------------------------------------------------------------------------

void DiscoverView::refreshContent() {
    const bool featured = showsFeatured();
    // The cast gives both branches a common type, as the two page classes do not convert to each
    // other.
    m_content->setCurrentWidget(featured ? static_cast<QWidget*>(m_featured) : m_resultsArea);
    // The featured list is not ordered by this menu, so it is disabled there and its title dimmed.
    m_sortPicker->setEnabled(!featured);
    m_sortTitle->setColor(featured ? ColorSource([] { return OrvikTheme::textTertiary; })
                                   : ColorSource([] { return OrvikTheme::textSecondary; }));
    if (!featured)
        refreshResults();
}

// Brings the page in line with the error, the results, the search state and the size filter. It
// can be called at any time and as often as needed, since it compares what is there with what
// should be.
void DiscoverView::refreshResults() {
    const std::optional<DiscoverRules::Message> message =
        DiscoverRules::resultsMessage(m_searchError, m_results.isEmpty(), m_searching, m_query);
    if (message) {
        m_message->setText(message->text);
        m_message->setColor(message->isError ? ColorSource([] { return OrvikTheme::danger; })
                                             : ColorSource([] { return OrvikTheme::textTertiary; }));
    }
    m_message->setVisible(message.has_value());

    // Cards are kept by repository: a result that stays keeps its card and its size.
    QSet<QString> ids;
    // Collected from the unfiltered results: a card the size filter hides is kept and returns when
    // the filter is relaxed.
    for (const HubService::ModelSummary& result : std::as_const(m_results))
        ids.insert(result.id);
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        if (!ids.contains(it.key())) {
            // deleteLater acts only once control is back in the event loop, so the card is hidden
            // now to vanish at once. erase returns the next entry, which keeps the loop valid.
            it.value()->hide();
            it.value()->deleteLater();
            it = m_cards.erase(it);
        } else {
            ++it;
        }
    }
    QWidget* column = m_message->parentWidget();
    int position = 1; // after the message
    for (const HubService::ModelSummary& result : std::as_const(m_results)) {
        HubModelCard* card = m_cards.value(result.id);
        if (!card) {
            // The card gets a way to make a client, not a client, so a token changed later is used
            // when the card next asks for one.
            card = new HubModelCard([this] { return makeClient(); },
                                    new DownloadStateFooter(m_app, result.id, std::nullopt), result, m_memory,
                                    column);
            m_cards.insert(result.id, card);
        } else {
            card->setSummary(result);
        }
        const bool passes = DiscoverRules::passes(m_sizeFilter, result);
        // Only a card out of place is moved. Dropped cards hold their layout slot until they are
        // deleted: with message, dropped A, kept B, card B sits at 2 but belongs at 1, so it is
        // inserted there and A slips behind it.
        if (m_resultsLayout->indexOf(card) != position) {
            m_resultsLayout->removeWidget(card);
            m_resultsLayout->insertWidget(position, card);
        }
        // Hidden cards keep a slot as well, so the position counts every result and a change of
        // filter moves nothing.
        ++position;
        card->setVisible(passes);
    }
    scheduleReveal();
}

void DiscoverView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Out of view: a card whose size lookup failed tries again once it is shown.
    for (HubModelCard* card : std::as_const(m_cards))
        card->setOnScreen(false);
}

void DiscoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    scheduleReveal();
}

void DiscoverView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    scheduleReveal();
}

// Gathers many triggers into one pass: a refresh, a new scroll range and a resize in the same turn
// of the event loop cost a single walk over the cards. With the view as its context, the timer
// does not fire once the view is destroyed.
void DiscoverView::scheduleReveal() {
    if (m_revealScheduled)
        return;
    m_revealScheduled = true;
    // After the layout has placed the cards.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the pass, so that a request made during it schedules another one instead
        // of being lost.
        m_revealScheduled = false;
        revealVisibleCards();
    });
}

// Tells each card whether any part of it can be seen. With the tab hidden or the featured list in
// front, none can.
void DiscoverView::revealVisibleCards() {
    if (!isVisible() || m_content->currentWidget() != m_resultsArea) {
        for (HubModelCard* card : std::as_const(m_cards))
            card->setOnScreen(false);
        return;
    }
    QWidget* viewport = m_resultsArea->viewport();
    const QRect seen = viewport->rect();
    for (HubModelCard* card : std::as_const(m_cards)) {
        // Tested before the geometry, because a card hidden by the filter keeps its last position
        // and could still overlap the viewport.
        if (card->isHidden()) {
            card->setOnScreen(false);
            continue;
        }
        // Measured in viewport coordinates, which include the scroll offset. In a viewport 600
        // high, a card at 620 is out of view; scrolled by 50 it starts at 570 and counts as seen,
        // though only its top 30 rows show.
        const QRect where(card->mapTo(viewport, QPoint(0, 0)), card->size());
        card->setOnScreen(where.intersects(seen));
    }
}
