/*
 * Pins the wording and rounding of the first-run screen's texts without building a widget: memory
 * in whole binary gigabytes and model sizes with one decimal.
 */
#include "Views/Chat/OnboardingRules.h"

#include <QList>
#include <gtest/gtest.h>
#include <utility>

TEST(OnboardingRules, MemoryInWholeGibibytes) {
    // The figure is rounded down: one byte less than 8 GiB gives 7 and not 8, so the screen does
    // not promise memory that is not there.
    const QList<std::pair<quint64, QString>> cases{
        {17179869184ULL, QStringLiteral("16")},
        {25769803776ULL, QStringLiteral("24")},
        {8ULL << 30, QStringLiteral("8")},
        {(8ULL << 30) - 1, QStringLiteral("7")},
        {0, QStringLiteral("0")},
    };
    for (const auto& [bytes, figure] : cases)
        EXPECT_EQ(OnboardingRules::memoryFigure(bytes), figure) << bytes;
    EXPECT_EQ(
        OnboardingRules::message(17179869184ULL),
        QStringLiteral("Orvik Local runs language models entirely on this computer.\n"
                       "Nothing ever leaves your machine — pick a starter model sized for your 16 GB of "
                       "memory."));
    EXPECT_EQ(OnboardingRules::sizeText(2.5), QStringLiteral("2.5 GB"));
    EXPECT_EQ(OnboardingRules::sizeText(12.0), QStringLiteral("12.0 GB"));
}
