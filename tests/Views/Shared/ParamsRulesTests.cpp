#include "Views/Shared/ParamsRules.h"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace ParamsRules;

TEST(ParamsRulesTest, MaxTokensParsesTheWholeTextAsASignedDecimalAndKeepsOneOrMore) {
    const struct {
        const char* text;
        std::optional<qint64> stored;
    } cases[] = {
        {"512", 512},
        {"+7", 7},
        {"1", 1},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"1 2", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"1,2", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"+-3", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"\u0661\u0662", std::nullopt}, // Arabic-Indic digits are not decimal digits here
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseMaxTokens(QString::fromUtf8(c.text)), c.stored) << c.text;
}

TEST(ParamsRulesTest, SeedTakesAnyUnsigned64BitValueIncludingZero) {
    const struct {
        const char* text;
        std::optional<quint64> stored;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"18446744073709551615", std::numeric_limits<quint64>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"abc", std::nullopt},
        {"12a", std::nullopt},
        {" 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSeed(QString::fromUtf8(c.text)), c.stored) << c.text;
}

TEST(ParamsRulesTest, PenaltyAtOrWithinOneThousandthOfOffIsAbsent) {
    EXPECT_EQ(penaltyFromSlider(1.0), std::nullopt);
    EXPECT_EQ(penaltyFromSlider(1.0005), std::nullopt);
    EXPECT_EQ(penaltyFromSlider(1.001), std::nullopt);
    EXPECT_EQ(penaltyFromSlider(1.002), std::optional<float>(1.002f));
    EXPECT_EQ(penaltyFromSlider(1.5), std::optional<float>(1.5f));
    EXPECT_EQ(sliderFromPenalty(std::nullopt), 1.0);
}

TEST(ParamsRulesTest, ValueTextsHaveTwoDecimalsAndAPoint) {
    EXPECT_EQ(valueText(double(0.7f)), QStringLiteral("0.70")); // 0.699999988 widened
    EXPECT_EQ(valueText(1.0), QStringLiteral("1.00"));
    EXPECT_EQ(valueText(3.0), QStringLiteral("3.00"));
    EXPECT_EQ(fieldText(std::optional<quint64>(std::numeric_limits<quint64>::max())),
              QStringLiteral("18446744073709551615"));
    EXPECT_EQ(fieldText(std::optional<qint64>()), QString());
}
