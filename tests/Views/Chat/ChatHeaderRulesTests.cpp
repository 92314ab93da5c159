#include "Views/Chat/ChatHeaderRules.h"

#include <gtest/gtest.h>

using namespace ChatHeaderRules;

TEST(ChatHeaderRulesTest, ACommitKeepsTheTitleOnlyForAnEmptyText) {
    EXPECT_EQ(committedTitle(QStringLiteral("Old"), QStringLiteral("New")), QStringLiteral("New"));
    EXPECT_EQ(committedTitle(QStringLiteral("Old"), QString()), QStringLiteral("Old"));
    EXPECT_EQ(committedTitle(QStringLiteral("Old"), QStringLiteral("   ")), QStringLiteral("   "));
}

// A title longer than any header shows is held cut in the field; committing the cut part as it
// stands keeps the whole title, an edit of it stores the edit.
TEST(ChatHeaderRulesTest, AHugeTitleIsShownCutAndKeptWholeUnlessEdited) {
    const QString huge = QStringLiteral("title ").repeated(2 << 20);
    const QString shown = shownTitle(huge);
    EXPECT_EQ(shown.size(), 1000);
    EXPECT_TRUE(huge.startsWith(shown));
    EXPECT_EQ(committedTitle(huge, shown), huge);
    EXPECT_EQ(committedTitle(huge, shown + QStringLiteral("!")), shown + QStringLiteral("!"));
    EXPECT_EQ(shownTitle(QStringLiteral("Short")), QStringLiteral("Short"));
}

TEST(ChatHeaderRulesTest, SpeedShowsOnlyWhileOnGeneratingAndAboveZero) {
    const struct {
        bool showPerf, generating;
        double rate;
        bool shown;
    } cases[] = {
        {true, true, 12.5, true}, {false, true, 12.5, false}, {true, false, 12.5, false},
        {true, true, 0, false},   {true, true, -1, false},    {false, false, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(showsSpeed(c.showPerf, c.generating, c.rate), c.shown)
            << c.showPerf << c.generating << c.rate;
    EXPECT_EQ(speedText(42.26), QStringLiteral("42.3 tok/s"));
    EXPECT_EQ(speedText(1234.5678), QStringLiteral("1234.6 tok/s"));
    EXPECT_EQ(speedText(7), QStringLiteral("7.0 tok/s"));
}

TEST(ChatHeaderRulesTest, GaugeTable) {
    const struct {
        qint64 used, window;
        double fraction;
        bool warns;
    } cases[] = {
        {3072, 4096, 0.75, false}, {3073, 4096, 3073.0 / 4096, true},
        {5000, 4096, 1.0, true},   {0, 4096, 0.0, false},
        {3, 4, 0.75, false}, // 4 × 3 ÷ 4 = 3
        {3, 5, 0.6, false},  // 5 × 3 ÷ 4 = 3 in integers
        {4, 5, 0.8, true},
    };
    for (const auto& c : cases) {
        const ContextUsage usage{c.used, c.window};
        EXPECT_DOUBLE_EQ(gaugeFraction(usage), c.fraction) << c.used << "/" << c.window;
        EXPECT_EQ(gaugeWarns(usage), c.warns) << c.used << "/" << c.window;
        EXPECT_TRUE(gaugeShown(usage));
    }
    EXPECT_FALSE(gaugeShown(ContextUsage{10, 0}));
    EXPECT_FALSE(gaugeShown(std::nullopt));
    EXPECT_EQ(gaugeText({1234, 4096}), QStringLiteral("\u22481234 / 4096 tokens"));
    EXPECT_EQ(gaugeText({1234567, 10000000}), QStringLiteral("\u22481234567 / 10000000 tokens"));
}
