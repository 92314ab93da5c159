#include "DesignSystem/Motion.h"
#include "Views/Shared/Spinner.h"
#include "Views/Shared/WidgetPixels.h"

#include <QPropertyAnimation>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class SpinnerTest : public WidgetPixels::Test {
protected:
    void TearDown() override {
        Motion::setEnabled(false);
        WidgetPixels::Test::TearDown();
    }
    // A stopped turn lingers until its deferred deletion, beside the next one.
    static bool turning(Spinner* spinner) {
        const QList<QPropertyAnimation*> turns = spinner->findChildren<QPropertyAnimation*>();
        return std::any_of(turns.begin(), turns.end(), [](const QPropertyAnimation* turn) {
            return turn->state() == QAbstractAnimation::Running;
        });
    }
};

} // namespace

TEST_F(SpinnerTest, TheTwoSizesAndTheirColours) {
    struct Case {
        Spinner::Size size;
        QSize expected;
        QColor arc;
    };
    const Case cases[] = {
        {Spinner::Size::large, {32, 32}, OrvikTheme::accent().resolve(Appearance::light)},
        {Spinner::Size::small, {12, 12}, OrvikTheme::textSecondary.resolve(Appearance::light)},
    };
    for (const Case& c : cases) {
        Host host;
        auto* spinner = host.hold(new Spinner(c.size));
        ASSERT_TRUE(ViewTestKit::showAndWait(&host));
        EXPECT_EQ(spinner->size(), c.expected);
        // Half-way along the arc, which starts at the angle and spans 100°, lies the arc; the opposite
        // side of the ring shows only the faint track.
        const double inset = c.size == Spinner::Size::large ? 3 : 1.5;
        const double radius = c.expected.width() / 2.0 - inset;
        auto onRing = [&](double degrees) {
            const double a = qDegreesToRadians(degrees);
            return QPoint(int(c.expected.width() / 2.0 + radius * std::cos(a)),
                          int(c.expected.height() / 2.0 - radius * std::sin(a)));
        };
        const double middle = -spinner->angle() + 50;
        const QColor onArc = pixel(spinner, onRing(middle));
        const QColor across = pixel(spinner, onRing(middle + 180));
        EXPECT_TRUE(near(onArc, c.arc, 60)) << describe(onArc);
        EXPECT_FALSE(near(across, c.arc, 60)) << describe(across);
    }
}

TEST_F(SpinnerTest, TurnsOnlyWhileShownAndMotionIsOn) {
    Host host;
    auto* spinner = host.hold(new Spinner(Spinner::Size::small));
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    EXPECT_FALSE(turning(spinner)) << "motion is off: it stands still";
    const double still = spinner->angle();

    Motion::setEnabled(true);
    spinner->hide();
    spinner->show();
    EXPECT_TRUE(turning(spinner));
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return spinner->angle() != still; }));

    spinner->hide();
    EXPECT_FALSE(turning(spinner)) << "nothing turns out of sight";
    const double stopped = spinner->angle();
    spinner->show();
    EXPECT_TRUE(turning(spinner));
    EXPECT_EQ(spinner->angle(), stopped) << "it goes on from where it stood";
}

TEST_F(SpinnerTest, TheAngleStaysWithinOneTurn) {
    Spinner spinner(Spinner::Size::large);
    spinner.setAngle(450);
    EXPECT_EQ(spinner.angle(), 90);
    spinner.setAngle(720);
    EXPECT_EQ(spinner.angle(), 0);
}
