#pragma once

// The Discover tab: a search of the Hub for MLX models with a scope, a size filter and an order,
// listed as Hub model cards; the curated catalogue while the scope is Featured and nothing is
// typed. Searches wait 350 ms after the last change; a newer one supersedes an older one, whose
// request is aborted and whose answer is never shown.

#include "Concurrency/Async.h"
#include "Hub/HubService.h"
#include "Views/Library/DiscoverRules.h"
#include "Views/Library/ModelCardFrame.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

class AppModel;
class Spinner;
class FeaturedList;
class HubModelCard;
class PlainLabel;
class QAbstractButton;
class QComboBox;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

class DiscoverView : public QWidget {
    Q_OBJECT

public:
    using SizeClass = DiscoverRules::SizeClass;

    static constexpr int kSearchLimit = 40;
    static constexpr std::chrono::milliseconds kDebounce{350};

    DiscoverView(AppModel* app, QWidget* parent = nullptr);
    ~DiscoverView() override;

    // The machine's memory as the cards judge it; the system's unless set (scenes, tests).
    void setPhysicalMemorySource(std::function<quint64()> source);

    const QString& query() const { return m_query; }
    HubService::Scope scope() const { return m_scope; }
    HubService::Sort sort() const { return m_sort; }
    SizeClass sizeFilter() const { return m_sizeFilter; }
    const QList<HubService::ModelSummary>& results() const { return m_results; }
    bool searching() const { return m_searching; }
    const std::optional<QString>& searchError() const { return m_searchError; }

    bool showsFeatured() const;
    FeaturedList* featuredList() const { return m_featured; }
    // The cards of the filtered results, in order.
    QList<HubModelCard*> visibleCards() const;
    HubModelCard* card(const QString& repoID) const { return m_cards.value(repoID); }
    // The message above the results, empty when none shows.
    QString messageText() const;

Q_SIGNALS:
    void resultsChanged();
    void searchingChanged();
    void searchErrorChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    static QCoro::Task<> searchTask(QPointer<DiscoverView> view, quint64 epoch, QString query,
                                    HubService::Scope scope, HubService::Sort sort, CancellationToken token);

    QWidget* buildControls();
    QWidget* buildResults();
    void setQuery(const QString& query);
    void setScope(HubService::Scope scope);
    void setSort(HubService::Sort sort);
    void setSizeFilter(SizeClass size);

    void debounceSearch();
    HubService makeClient() const;
    void beginSearch(quint64 epoch);
    void finishSearch(quint64 epoch, std::optional<QList<HubService::ModelSummary>> results,
                      std::optional<QString> error);

    void setSearching(bool searching);
    void refreshContent();
    void refreshResults();
    void revealVisibleCards();
    void scheduleReveal();

    AppModel* m_app;
    PhysicalMemorySource m_memory;

    QString m_query;
    HubService::Scope m_scope = HubService::Scope::featured;
    HubService::Sort m_sort = HubService::Sort::downloads;
    SizeClass m_sizeFilter = SizeClass::any;
    QList<HubService::ModelSummary> m_results;
    bool m_searching = false;
    std::optional<QString> m_searchError;
    TaskHandle m_searchTask;
    // Every change that restarts the wait takes a new epoch; only the newest writes results.
    quint64 m_epoch = 0;
    // The epoch whose request is under way, which alone may clear `searching`.
    quint64 m_searchingEpoch = 0;
    bool m_revealScheduled = false;

    QLineEdit* m_field = nullptr;
    Spinner* m_spinner = nullptr;
    QComboBox* m_sizeMenu = nullptr;
    QComboBox* m_sortMenu = nullptr;
    QWidget* m_sortPicker = nullptr;
    PlainLabel* m_sortTitle = nullptr;
    QStackedWidget* m_content = nullptr;
    FeaturedList* m_featured = nullptr;
    QScrollArea* m_resultsArea = nullptr;
    QVBoxLayout* m_resultsLayout = nullptr;
    PlainLabel* m_message = nullptr;
    QHash<QString, HubModelCard*> m_cards;
};
