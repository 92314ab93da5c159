#include "Views/Shared/Formatters.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

TEST(Formatters, TimeLeft) {
    struct Row {
        double seconds;
        const char* text;
    };
    const Row rows[] = {
        {0, "0 s left"},
        {89.9, "89 s left"},
        {90, "1 min left"},
        {5399, "89 min left"},
        {5400, "1 h 30 min left"},
        {7200, "2 h 0 min left"},
        {7259, "2 h 0 min left"},
        {7260, "2 h 1 min left"},
        {359999, "99 h 59 min left"},
        {0.4, "0 s left"},
        {36000000, "10000 h 0 min left"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(formatETA(row.seconds), QString::fromUtf8(row.text)) << row.seconds;
}

TEST(Formatters, TimeLeftNeverFailsOnValuesOutsideTheIntegerRange) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 1e300, -1e300})
        EXPECT_EQ(formatETA(bad), QStringLiteral("—")) << bad;
}

TEST(Formatters, SpeedIsTheTruncatedByteCountPerSecond) {
    EXPECT_EQ(formatSpeed(1536.9), formatFileByteCount(1536) + QStringLiteral("/s"));
    EXPECT_EQ(formatSpeed(0), QStringLiteral("Zero KB/s"));
    EXPECT_EQ(formatSpeed(2'500'000), QStringLiteral("2.5 MB/s"));
    EXPECT_FALSE(formatSpeed(std::numeric_limits<double>::quiet_NaN()).isEmpty());
    EXPECT_FALSE(formatSpeed(1e300).isEmpty());
}

TEST(Formatters, ShortModelName) {
    struct Row {
        const char* id;
        const char* name;
    };
    const Row rows[] = {
        {"mlx-community/Qwen3-0.6B-4bit", "Qwen3-0.6B-4bit"},
        {"owner/model/", "model"},
        {"plain", "plain"},
        {"", ""},
        {"///", "///"},
        {"a//b", "b"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(shortModelName(QString::fromUtf8(row.id)), QString::fromUtf8(row.name)) << row.id;
}
