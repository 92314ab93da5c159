#pragma once

// The rules of the Discover tab, apart from its widgets: the size filter over search results and
// over the catalogue, the featured sections, the results message, and what a card shows of a
// search result (owner, gated, unsupported type, compact download count).

#include "Hub/HubService.h"
#include "Services/ModelCatalog.h"

#include <QList>
#include <QLocale>
#include <QString>
#include <optional>

namespace DiscoverRules {

enum class SizeClass { any, tiny, mid, large };

const QList<SizeClass>& allSizeClasses();
// "Any size", "≤4B", "7–14B", "24B+".
QString label(SizeClass size);

const QList<HubService::Scope>& allScopes();
QString label(HubService::Scope scope);
const QList<HubService::Sort>& allSorts();
QString label(HubService::Sort sort);

// The parameter count in billions read from the short name: the first "<number>B" or "<number>b";
// nullopt when there is none.
std::optional<double> parameterCount(const QString& repoID);
// Whether a search result passes the size filter (a count that cannot be read always passes).
bool passes(SizeClass size, const HubService::ModelSummary& result);
QList<HubService::ModelSummary> filteredResults(const QList<HubService::ModelSummary>& results,
                                                SizeClass size);

// The featured list stands in for the results while the scope is Featured and nothing is typed.
bool showsFeatured(HubService::Scope scope, const QString& query);
// The scope the Hub is asked for: Featured searches the mlx-community organisation.
HubService::Scope sentScope(HubService::Scope scope);

// The one message above the results, if any.
struct Message {
    QString text;
    bool isError = false;
    friend bool operator==(const Message&, const Message&) = default;
};
std::optional<Message> resultsMessage(const std::optional<QString>& searchError, bool resultsEmpty,
                                      bool searching, const QString& query);

// Whether a catalogue row passes the size filter, by its categories.
bool passes(SizeClass size, const CatalogModel& row);

struct FeaturedSection {
    QString title;
    QList<CatalogModel> models;
};
// The five sections in their order, some possibly empty, for a machine of `physicalMemory` bytes.
QList<FeaturedSection> featuredSections(SizeClass size, quint64 physicalMemory);
QString featuredCaption();
// "%.1f GB download · needs %d GB+ Mac", in this platform's words.
QString featuredSizeHint(const CatalogModel& row);

// The first non-empty "/"-separated part of an id, or an empty text.
QString ownerOf(const QString& repoID);
bool isGated(const std::optional<HubService::GatedValue>& gated);
// The model type when the result names one that the runtime does not load.
std::optional<QString> unsupportedType(const HubService::ModelSummary& result);
QString unsupportedHelp(const QString& modelType);
QString gatedHelp();
// A count in the locale's short compact notation ("1.2K", "35M").
QString compactCount(qint64 count, const QLocale& locale = QLocale());

} // namespace DiscoverRules
