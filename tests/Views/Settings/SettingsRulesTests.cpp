#include "Services/ByteCountFormat.h"
#include "Views/Settings/SettingsRules.h"

#include <gtest/gtest.h>

using SettingsRules::LaunchEntry;

namespace {

LocalModel model(const QString& repoID) {
    LocalModel m;
    m.repoID = repoID;
    return m;
}

} // namespace

TEST(SettingsRulesTest, LaunchEntriesAndTheStoredModelsPlaceAmongThem) {
    const QList<LaunchEntry> none{{QStringLiteral("None"), std::nullopt}};
    EXPECT_EQ(SettingsRules::launchEntries({}), none);

    // Two repositories of the same name stay two entries, each standing for its own id.
    const QList<LaunchEntry> entries =
        SettingsRules::launchEntries({model(QStringLiteral("mlx-community/Qwen3-4B-4bit")),
                                      model(QStringLiteral("someone/Qwen3-4B-4bit"))});
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[1].title, entries[2].title);
    EXPECT_EQ(entries[1].repoID, QStringLiteral("mlx-community/Qwen3-4B-4bit"));
    EXPECT_EQ(entries[2].repoID, QStringLiteral("someone/Qwen3-4B-4bit"));

    const struct {
        std::optional<QString> stored;
        int index;
    } cases[] = {
        {std::nullopt, 0},
        {QStringLiteral("someone/Qwen3-4B-4bit"), 2},
        {QStringLiteral("gone/deleted-model"), -1}, // deleted since it was chosen: no entry
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsRules::launchIndex(entries, c.stored), c.index)
            << c.stored.value_or("none").toStdString();
}

TEST(SettingsRulesTest, UsageSaysModelsForEveryCount) {
    EXPECT_EQ(SettingsRules::usageText(0, 0), formatFileByteCount(0) + QStringLiteral(" across 0 models"));
    EXPECT_EQ(SettingsRules::usageText(2'500'000'000, 1),
              formatFileByteCount(2'500'000'000) + QStringLiteral(" across 1 models"));
    EXPECT_EQ(SettingsRules::usageText(10, 1234),
              formatFileByteCount(10) + QStringLiteral(" across 1234 models"));
}
