#include "Views/Shared/ProgressBar.h"

#include <gtest/gtest.h>
#include <limits>

TEST(ProgressBarTest, ValuesAreFractionsOutOfOne) {
    struct Case {
        double given;
        double held;
    };
    for (const ProgressBar::Change change : {ProgressBar::Change::glide, ProgressBar::Change::jump}) {
        ProgressBar bar(change);
        for (const Case c : {Case{0.25, 0.25}, Case{1.5, 1.0}, Case{-0.1, 0.0}, Case{0.999, 0.999},
                             Case{std::numeric_limits<double>::quiet_NaN(), 0.0},
                             Case{std::numeric_limits<double>::infinity(), 0.0}}) {
            bar.setValue(c.given);
            EXPECT_DOUBLE_EQ(bar.value(), c.held) << c.given;
            // Motion is off in tests, so a gliding bar arrives at once as well.
            EXPECT_DOUBLE_EQ(bar.shown(), c.held) << c.given;
        }
    }
}
