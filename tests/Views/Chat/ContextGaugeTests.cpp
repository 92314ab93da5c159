#include "DesignSystem/OrvikTheme.h"
#include "Views/Chat/ContextGauge.h"

#include <gtest/gtest.h>

TEST(ContextGaugeTest, TheBarTurnsToWarningPastThreeQuarters) {
    ContextGauge gauge;
    gauge.setUsage({3072, 4096});
    EXPECT_DOUBLE_EQ(gauge.fraction(), 0.75);
    EXPECT_EQ(gauge.tint(), OrvikTheme::accent().resolve(&gauge));
    gauge.setUsage({3073, 4096});
    EXPECT_EQ(gauge.tint(), OrvikTheme::warning.resolve(&gauge));
    gauge.setUsage({5000, 4096});
    EXPECT_DOUBLE_EQ(gauge.fraction(), 1.0);
    EXPECT_EQ(gauge.figuresText(), QStringLiteral("\u22485000 / 4096 tokens"));
}
