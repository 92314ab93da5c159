/*
 * Checks the rules behind the Discover page as plain function calls, without a view or a network.
 * Model names go in and sizes, filtered lists, messages and labels come out; small helpers reduce
 * model lists to their names so that whole lists can be compared, order included. The featured
 * sections are built from ModelCatalog, so those tests name real catalog entries and must change
 * when the catalog does. Memory size and number locale are passed in as arguments, which keeps the
 * expected values independent of the computer running the tests.
 */
#include "Platform/PlatformText.h"
#include "Services/ByteCountFormat.h"
#include "Views/Library/DiscoverRules.h"
#include "Views/Shared/Formatters.h"

#include <gtest/gtest.h>

using namespace DiscoverRules;

namespace {

// The cast comes before the shift so that products stay 64 bits wide: 16 * GiB is 17179869184, too
// large for 32 bits.
constexpr quint64 GiB = quint64(1) << 30;

// Only the id is filled in, which is enough for the size filter because it takes the parameter
// count from the name.
HubService::ModelSummary result(const QString& id) {
    HubService::ModelSummary s;
    s.id = id;
    return s;
}

QStringList ids(const QList<HubService::ModelSummary>& list) {
    QStringList out;
    for (const auto& s : list)
        out << s.id;
    return out;
}

QStringList repos(const QList<CatalogModel>& rows) {
    QStringList out;
    for (const CatalogModel& row : rows)
        out << row.repoID;
    return out;
}

// Returns a reference into the given list, so the list has to outlive it. A missing title records
// a failure but does not stop the test; the static empty section gives the caller something valid
// to go on reading.
const FeaturedSection& section(const QList<FeaturedSection>& sections, const QString& title) {
    for (const FeaturedSection& s : sections)
        if (s.title == title)
            return s;
    static const FeaturedSection none;
    ADD_FAILURE() << "no section " << title.toStdString();
    return none;
}

// The expected title goes through PlatformText as well, so it follows whatever wording that gives
// on the platform at hand.
QString starters() {
    return PlatformText::text(QStringLiteral("Starter picks for this Mac"));
}

} // namespace

// A number counts only when a B in either case follows it directly. In "Instruct-2407-4bit" the
// 2407 is followed by a dash and passed over, and the 4 of "4bit" is taken, giving 4. "270M" with
// no such number after it gives no count at all.
TEST(DiscoverRules, ParameterCountIsTheFirstNumberBeforeAB) {
    const struct {
        const char* id;
        std::optional<double> count;
    } cases[] = {
        {"mlx-community/Qwen3-0.6B-4bit", 0.6},
        {"mlx-community/Llama-3.1-8B-Instruct-4bit", 8},
        {"mlx-community/Mistral-Nemo-Instruct-2407-4bit", 4},
        {"mlx-community/SmolLM-135M-Instruct-4bit", 4},
        {"mlx-community/gemma-3-12b-it-qat-4bit", 12},
        {"mlx-community/OpenELM-270M-Instruct", std::nullopt},
        {"owner/Model-1.5b", 1.5},
        {"no-slash-7B", 7},
        {"owner/Model-.5B", 5}, // the point is not part of a number without digits before it
    };
    for (const auto& c : cases)
        EXPECT_EQ(parameterCount(QString::fromUtf8(c.id)), c.count) << c.id;
}

// The counts read from these names are 0.6, 4, none, 8, 12, 4.5, 20 and 24. The classes leave no
// gap between them: 4.5 still falls in tiny and 20 still in mid. A name without a count passes
// every filter, so it turns up in all the lists.
TEST(DiscoverRules, SizeFilterOverSearchResultsKeepsTheBoundsInTheSmallerClass) {
    const QList<HubService::ModelSummary> results{
        result("a/Qwen3-0.6B-4bit"),
        result("a/Mistral-Nemo-Instruct-2407-4bit"),
        result("a/OpenELM-270M-Instruct"),
        result("a/Llama-3.1-8B-Instruct-4bit"),
        result("a/gemma-3-12b-it-qat-4bit"),
        result("a/Reads-4.5B"),
        result("a/Reads-20B"),
        result("a/Mistral-Small-3.2-24B-Instruct-2506-4bit"),
    };
    EXPECT_EQ(ids(filteredResults(results, SizeClass::any)), ids(results));
    EXPECT_EQ(ids(filteredResults(results, SizeClass::tiny)),
              (QStringList{"a/Qwen3-0.6B-4bit", "a/Mistral-Nemo-Instruct-2407-4bit",
                           "a/OpenELM-270M-Instruct", "a/Reads-4.5B"}));
    EXPECT_EQ(ids(filteredResults(results, SizeClass::mid)),
              (QStringList{"a/OpenELM-270M-Instruct", "a/Llama-3.1-8B-Instruct-4bit",
                           "a/gemma-3-12b-it-qat-4bit", "a/Reads-20B"}));
    EXPECT_EQ(ids(filteredResults(results, SizeClass::large)),
              (QStringList{"a/OpenELM-270M-Instruct", "a/Mistral-Small-3.2-24B-Instruct-2506-4bit"}));
}

TEST(DiscoverRules, LabelsAreTheMenusTexts) {
    EXPECT_EQ(label(SizeClass::any), "Any size");
    EXPECT_EQ(label(SizeClass::tiny), QString::fromUtf8("≤4B"));
    EXPECT_EQ(label(SizeClass::mid), QString::fromUtf8("7–14B"));
    EXPECT_EQ(label(SizeClass::large), "24B+");
    EXPECT_EQ(label(HubService::Scope::featured), "Featured");
    EXPECT_EQ(label(HubService::Scope::mlxCommunity), "mlx-community");
    EXPECT_EQ(label(HubService::Scope::allMLX), "All MLX");
    EXPECT_EQ(label(HubService::Sort::newest), "Newest");
}

TEST(DiscoverRules, FeaturedListStandsInOnlyForAnEmptyQueryInTheFeaturedScope) {
    EXPECT_TRUE(showsFeatured(HubService::Scope::featured, ""));
    // The query is not trimmed: a single space already counts as a search.
    EXPECT_FALSE(showsFeatured(HubService::Scope::featured, " "));
    EXPECT_FALSE(showsFeatured(HubService::Scope::mlxCommunity, ""));
    EXPECT_FALSE(showsFeatured(HubService::Scope::allMLX, ""));
    // The featured scope is a local list, so a search made from it is sent as an mlxCommunity
    // search; allMLX goes out unchanged.
    EXPECT_EQ(sentScope(HubService::Scope::featured), HubService::Scope::mlxCommunity);
    EXPECT_EQ(sentScope(HubService::Scope::allMLX), HubService::Scope::allMLX);
}

// The arguments are the error, whether the results are empty, whether a search is running, and the
// query. An error wins over everything else, even a running search. Without one, a message appears
// only when the results are empty and nothing is running.
TEST(DiscoverRules, ResultsMessage) {
    const std::optional<QString> none;
    EXPECT_EQ(resultsMessage(QString("Boom."), false, false, "q"), (Message{"Boom.", true}));
    EXPECT_EQ(resultsMessage(QString("Boom."), true, true, "q"), (Message{"Boom.", true}));
    EXPECT_EQ(resultsMessage(none, true, false, ""), (Message{"Type to search the Hub", false}));
    EXPECT_EQ(resultsMessage(none, true, false, " qwen "),
              (Message{QString::fromUtf8("No MLX models found for “ qwen ”"), false}));
    EXPECT_EQ(resultsMessage(none, true, true, "qwen"), std::nullopt);
    EXPECT_EQ(resultsMessage(none, false, false, "qwen"), std::nullopt);
}

TEST(DiscoverRules, FeaturedSectionsWithAnySize) {
    const QList<FeaturedSection> sections = featuredSections(SizeClass::any, 16 * GiB);
    QStringList titles;
    for (const auto& s : sections)
        titles << s.title;
    EXPECT_EQ(titles, (QStringList{starters(), "General", "Small & fast", "Coding", "Reasoning"}));
    const QStringList general = repos(section(sections, "General").models);
    EXPECT_TRUE(general.contains("mlx-community/Llama-3.1-8B-Instruct-4bit"));
    EXPECT_TRUE(general.contains("mlx-community/Llama-3.3-70B-Instruct-4bit"));
    EXPECT_FALSE(general.contains("mlx-community/Qwen3-8B-4bit"));
    // Sections may share models: the 1.7B entry below is listed under both "Small & fast" and
    // "Reasoning".
    EXPECT_TRUE(repos(section(sections, "Reasoning").models).contains("mlx-community/Qwen3-8B-4bit"));
    EXPECT_TRUE(repos(section(sections, "Small & fast").models).contains("mlx-community/Qwen3-1.7B-4bit"));
    EXPECT_TRUE(repos(section(sections, "Reasoning").models).contains("mlx-community/Qwen3-1.7B-4bit"));
    EXPECT_TRUE(
        repos(section(sections, "Coding").models).contains("mlx-community/Qwen2.5-Coder-7B-Instruct-4bit"));
    EXPECT_TRUE(repos(section(sections, "Reasoning").models)
                    .contains("mlx-community/DeepSeek-R1-0528-Qwen3-8B-4bit"));
    EXPECT_EQ(repos(section(sections, starters()).models), repos(ModelCatalog::starterPicks(4, 16 * GiB)));
}

TEST(DiscoverRules, FeaturedSectionsFollowTheSizeFilter) {
    const QList<FeaturedSection> tiny = featuredSections(SizeClass::tiny, 64 * GiB);
    // A section with no fitting model stays in the list with no models; were it missing, section()
    // would report a failure here.
    EXPECT_TRUE(section(tiny, "General").models.isEmpty());
    EXPECT_TRUE(section(tiny, "Coding").models.isEmpty());
    // This is a count of catalog entries, so adding or removing a tiny model there changes it.
    EXPECT_EQ(section(tiny, "Small & fast").models.size(), 9);
    EXPECT_EQ(repos(section(tiny, "Reasoning").models), QStringList{"mlx-community/Qwen3-1.7B-4bit"});
    // The picks are filtered after they are chosen: only their tiny members stay.
    QStringList tinyPicks;
    // The expected list is built by category and may hold fewer than four names, since dropped
    // picks are not replaced by other tiny models.
    for (const CatalogModel& pick : ModelCatalog::starterPicks(4, 64 * GiB))
        if (pick.categories.contains(CatalogModel::Category::tiny))
            tinyPicks << pick.repoID;
    EXPECT_EQ(repos(section(tiny, starters()).models), tinyPicks);

    const QList<FeaturedSection> large = featuredSections(SizeClass::large, 64 * GiB);
    EXPECT_TRUE(section(large, "Small & fast").models.isEmpty());
    EXPECT_EQ(
        repos(section(large, "Coding").models),
        (QStringList{"mlx-community/GLM-4.7-Flash-4bit", "mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit"}));
    // This 7B coding model belongs to none of the three classes, so it shows only when any size is
    // chosen.
    for (SizeClass size : {SizeClass::tiny, SizeClass::mid, SizeClass::large}) {
        const QList<FeaturedSection> sections = featuredSections(size, 64 * GiB);
        EXPECT_FALSE(repos(section(sections, "Coding").models)
                         .contains("mlx-community/Qwen2.5-Coder-7B-Instruct-4bit"));
    }
}

TEST(DiscoverRules, CardMarks) {
    using Gated = HubService::GatedValue;
    EXPECT_FALSE(isGated(std::nullopt));
    EXPECT_FALSE(isGated(Gated::flag(false)));
    EXPECT_TRUE(isGated(Gated::flag(true)));
    EXPECT_TRUE(isGated(Gated::mode("auto")));
    // Any mode means gated, even an empty one; only a missing value or a plain false does not.
    EXPECT_TRUE(isGated(Gated::mode("")));

    HubService::ModelSummary s = result("a/b");
    EXPECT_EQ(unsupportedType(s), std::nullopt);
    // A config without a model type says nothing about support, so it earns no mark.
    s.config = HubService::ModelConfigInfo{};
    EXPECT_EQ(unsupportedType(s), std::nullopt);
    s.config->modelType = "llama";
    EXPECT_EQ(unsupportedType(s), std::nullopt);
    // The type is matched with its case: "llama" is supported, while "Llama" is not and is
    // reported as written.
    s.config->modelType = "Llama";
    EXPECT_EQ(unsupportedType(s), QString("Llama"));
    EXPECT_EQ(unsupportedHelp("Llama"),
              QString::fromUtf8("Architecture “Llama” is not supported by the MLX engine"));

    EXPECT_EQ(ownerOf("mlx-community/Qwen3"), "mlx-community");
    EXPECT_EQ(ownerOf("solo"), "solo");
    // The owner is the first part that is not empty, so leading slashes are skipped, and a lone
    // slash leaves nothing.
    EXPECT_EQ(ownerOf("//x"), "x");
    EXPECT_EQ(ownerOf("/"), "");
}

TEST(DiscoverRules, CountsAreCompactAndHintsHaveOneDecimal) {
    // Fixed because decimal signs and compact suffixes differ between locales.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(compactCount(0, english), "0");
    EXPECT_EQ(compactCount(999, english), "999");
    EXPECT_EQ(compactCount(1234, english), "1.2K");
    EXPECT_EQ(compactCount(35000000, english), "35M");
    CatalogModel row;
    row.sizeGB = 4.53;
    row.minRAMGB = 16;
    EXPECT_EQ(featuredSizeHint(row),
              PlatformText::text(QString::fromUtf8("4.5 GB download · needs 16 GB+ Mac")));
    // One decimal is kept even for whole numbers, so 17 reads "17.0", while 4.53 above is cut to
    // "4.5".
    row.sizeGB = 17;
    EXPECT_TRUE(featuredSizeHint(row).startsWith("17.0 GB download"));
}
