/*
 * Decides what the Discover tab lists and how it words it, as functions that keep no state besides
 * a few constants built on first use. Search results and catalogue rows take separate paths
 * through the size filter: a search result is judged by a number read from its name, a catalogue
 * row by its categories. While showsFeatured() holds, featuredSections() supplies the content;
 * otherwise filteredResults() and resultsMessage() do. The remaining functions turn single fields
 * of a model into card text.
 */
#include "Views/Library/DiscoverRules.h"

#include "Hub/SupportedArchitectures.h"
#include "Models/LocalModel.h"
#include "Platform/PlatformText.h"

#include <QRegularExpression>
#include <QStringList>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

namespace DiscoverRules {

using Category = CatalogModel::Category;

// Built on first use and then shared, so the reference stays valid. A value added to the enum must
// be added here by hand; the same goes for the scope and sort lists below.
const QList<SizeClass>& allSizeClasses() {
    static const QList<SizeClass> all{SizeClass::any, SizeClass::tiny, SizeClass::mid, SizeClass::large};
    return all;
}

QString label(SizeClass size) {
    switch (size) {
    case SizeClass::any:
        return QStringLiteral("Any size");
    case SizeClass::tiny:
        return QStringLiteral("\u22644B");
    case SizeClass::mid:
        return QStringLiteral("7\u201314B");
    case SizeClass::large:
        return QStringLiteral("24B+");
    }
    // Reached only by a value outside the enum, which gets an empty label.
    return {};
}

const QList<HubService::Scope>& allScopes() {
    static const QList<HubService::Scope> all{HubService::Scope::featured, HubService::Scope::mlxCommunity,
                                              HubService::Scope::allMLX};
    return all;
}

QString label(HubService::Scope scope) {
    switch (scope) {
    case HubService::Scope::featured:
        return QStringLiteral("Featured");
    case HubService::Scope::mlxCommunity:
        return QStringLiteral("mlx-community");
    case HubService::Scope::allMLX:
        return QStringLiteral("All MLX");
    }
    return {};
}

const QList<HubService::Sort>& allSorts() {
    static const QList<HubService::Sort> all{HubService::Sort::downloads, HubService::Sort::likes,
                                             HubService::Sort::newest};
    return all;
}

QString label(HubService::Sort sort) {
    switch (sort) {
    case HubService::Sort::downloads:
        return QStringLiteral("Downloads");
    case HubService::Sort::likes:
        return QStringLiteral("Likes");
    case HubService::Sort::newest:
        return QStringLiteral("Newest");
    }
    return {};
}

std::optional<double> parameterCount(const QString& repoID) {
    // The number must touch the letter, so in "chat-v2.5-7B-4bit" the 2.5 is skipped and 7 is
    // found; the later "4b" is not looked at, since the first match wins. The optional decimal
    // part makes "1.5b" give 1.5 rather than 5.
    static const QRegularExpression pattern(QStringLiteral("([0-9]+(?:\\.[0-9]+)?)[Bb]"));
    const QRegularExpressionMatch match = pattern.match(shortModelName(repoID));
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    // The C locale: the point is always the decimal separator, whatever the user's locale says.
    const double value = QLocale::c().toDouble(match.capturedView(1), &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

bool passes(SizeClass size, const HubService::ModelSummary& result) {
    if (size == SizeClass::any)
        return true;
    const std::optional<double> count = parameterCount(result.id);
    if (!count)
        return true;
    // The limits meet without gaps although the labels leave some: 4.5 is still tiny, 5 and 20 are
    // mid, and 22 is large. Every count that was read thus falls into exactly one class.
    switch (size) {
    case SizeClass::any:
        return true;
    case SizeClass::tiny:
        return *count <= 4.5;
    case SizeClass::mid:
        return *count > 4.5 && *count <= 20;
    case SizeClass::large:
        return *count > 20;
    }
    return true;
}

QList<HubService::ModelSummary> filteredResults(const QList<HubService::ModelSummary>& results,
                                                SizeClass size) {
    QList<HubService::ModelSummary> kept;
    for (const HubService::ModelSummary& result : results)
        if (passes(size, result))
            kept.append(result);
    return kept;
}

// The query is not trimmed here, so a single space already counts as typed and ends the featured
// list.
bool showsFeatured(HubService::Scope scope, const QString& query) {
    return scope == HubService::Scope::featured && query.isEmpty();
}

HubService::Scope sentScope(HubService::Scope scope) {
    return scope == HubService::Scope::featured ? HubService::Scope::mlxCommunity : scope;
}

// The order of the checks sets the priority. An error is shown even beside results or during a
// search; after that, results or a running search suppress the message. Only an idle, empty list
// gets a hint, which depends on whether there is a query.
std::optional<Message> resultsMessage(const std::optional<QString>& searchError, bool resultsEmpty,
                                      bool searching, const QString& query) {
    if (searchError)
        return Message{*searchError, true};
    if (!resultsEmpty || searching)
        return std::nullopt;
    if (query.isEmpty())
        return Message{QStringLiteral("Type to search the Hub"), false};
    return Message{QStringLiteral("No MLX models found for \u201c") + query + QStringLiteral("\u201d"),
                   false};
}

// A row in several size categories passes for each of them, and a row in none passes only for "Any
// size".
bool passes(SizeClass size, const CatalogModel& row) {
    switch (size) {
    case SizeClass::any:
        return true;
    case SizeClass::tiny:
        return row.categories.contains(Category::tiny);
    case SizeClass::mid:
        return row.categories.contains(Category::mid);
    case SizeClass::large:
        return row.categories.contains(Category::large);
    }
    return true;
}

// The starter picks come from their own call with the machine's memory, while the other four
// sections are sorted out of the filtered pool.
QList<FeaturedSection> featuredSections(SizeClass size, quint64 physicalMemory) {
    QList<CatalogModel> pool;
    for (const CatalogModel& row : ModelCatalog::featured())
        if (passes(size, row))
            pool.append(row);

    auto has = [](const CatalogModel& row, Category c) {
        return row.categories.contains(c);
    };
    FeaturedSection starters{PlatformText::text(QStringLiteral("Starter picks for this Mac")), {}};
    // The picks are chosen first and filtered after, so a filter never brings in other rows.
    for (const CatalogModel& pick : ModelCatalog::starterPicks(4, physicalMemory))
        if (passes(size, pick))
            starters.models.append(pick);
    FeaturedSection general{QStringLiteral("General"), {}};
    FeaturedSection small{QStringLiteral("Small & fast"), {}};
    FeaturedSection coding{QStringLiteral("Coding"), {}};
    FeaturedSection reasoning{QStringLiteral("Reasoning"), {}};
    for (const CatalogModel& row : pool) {
        // General leaves out specialised models: a mid row that is also coding appears under
        // Coding only. The other tests are independent, so a tiny coding row appears in both
        // "Small & fast" and Coding.
        if ((has(row, Category::mid) || has(row, Category::large)) && !has(row, Category::coding) &&
            !has(row, Category::reasoning))
            general.models.append(row);
        if (has(row, Category::tiny))
            small.models.append(row);
        if (has(row, Category::coding))
            coding.models.append(row);
        if (has(row, Category::reasoning))
            reasoning.models.append(row);
    }
    // Empty sections are returned as well, so each keeps its position; the caller has to deal with
    // those that have no models.
    return {starters, general, small, coding, reasoning};
}

QString featuredCaption() {
    return PlatformText::text(QStringLiteral("Hand-picked models, live-verified for this Mac"));
}

QString featuredSizeHint(const CatalogModel& row) {
    const QString size = QLocale::c().toString(row.sizeGB, 'f', 1);
    // The numbers go in before the platform wording is applied. A size of 4.5 and a minimum of 16
    // give "4.5 GB download · needs 16 GB+ Mac" as the text to be adapted.
    return PlatformText::text(
        QStringLiteral("%1 GB download \u00b7 needs %2 GB+ Mac").arg(size).arg(row.minRAMGB));
}

// Skipping empty parts makes "/a/b" give "a". An id without a slash is returned whole, as its own
// owner.
QString ownerOf(const QString& repoID) {
    const QStringList parts = repoID.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.first();
}

// The value is either a flag or a text. A missing value counts as open and a flag decides for
// itself.
bool isGated(const std::optional<HubService::GatedValue>& gated) {
    if (!gated)
        return false;
    if (const bool* flag = std::get_if<bool>(&gated->value))
        return *flag;
    return true; // any text mode, an empty one included
}

std::optional<QString> unsupportedType(const HubService::ModelSummary& result) {
    // The answer has three states. An unknown one is treated like a supported one, so a card is
    // marked only on a definite no. The access to config below relies on that no being given only
    // for a result that has one.
    const std::optional<bool> supported = SupportedArchitectures::supports(result);
    if (!supported || *supported)
        return std::nullopt;
    return result.config->modelType;
}

QString unsupportedHelp(const QString& modelType) {
    return QStringLiteral("Architecture \u201c") + modelType +
           QStringLiteral("\u201d is not supported by the MLX engine");
}

QString gatedHelp() {
    return QStringLiteral("Requires an approved Hugging Face token (Settings \u25b8 Models & Storage)");
}

QString compactCount(qint64 count, const QLocale& locale) {
    // ICU reports errors through this variable instead of throwing, and both calls below pass it
    // on, so one check after the chain covers them.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(locale.name().toUtf8().constData());
    const icu::UnicodeString formatted = icu::number::NumberFormatter::withLocale(icuLocale)
                                             .notation(icu::number::Notation::compactShort())
                                             .formatInt(count, status)
                                             .toString(status);
    // The plain digits stand in when ICU cannot format, so the card still shows a count.
    if (U_FAILURE(status))
        return QString::number(count);
    // Both sides hold UTF-16 units, so no conversion is needed. The length is passed because ICU's
    // buffer need not end in a null, and QString copies the text before the ICU string is
    // destroyed.
    return QString(reinterpret_cast<const QChar*>(formatted.getBuffer()), formatted.length());
}

} // namespace DiscoverRules
