#include "Views/Shared/SegmentedControl.h"
#include "Views/Shared/WidgetPixels.h"

#include <QAbstractButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class SegmentedControlTest : public WidgetPixels::Test {};

const QStringList kLabels{QStringLiteral("Installed"), QStringLiteral("Discover"), QStringLiteral("Third")};

} // namespace

TEST_F(SegmentedControlTest, AClickOnAnotherSegmentChoosesItAndSignalsOnce) {
    Host host;
    auto* control = host.hold(new SegmentedControl(kLabels));
    QSignalSpy changed(control, &SegmentedControl::currentChanged);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    EXPECT_EQ(control->current(), 0) << "the first is chosen at first";

    ViewTestKit::click(control->segment(1));
    EXPECT_EQ(control->current(), 1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.last().at(0).toInt(), 1);
    EXPECT_TRUE(static_cast<QAbstractButton*>(control->segment(1))->isChecked());
    EXPECT_FALSE(static_cast<QAbstractButton*>(control->segment(0))->isChecked()) << "one at a time";

    ViewTestKit::click(control->segment(1));
    EXPECT_EQ(changed.count(), 1) << "choosing the chosen one again is no change";
    EXPECT_TRUE(static_cast<QAbstractButton*>(control->segment(1))->isChecked());

    // From the keyboard: a segment takes the focus by Tab and Space chooses it.
    control->segment(2)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(control->segment(2), Qt::Key_Space);
    EXPECT_EQ(control->current(), 2);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(SegmentedControlTest, TheProgramChoosesWithoutSignallingAndIgnoresASegmentThatIsNotThere) {
    Host host;
    auto* control = host.hold(new SegmentedControl(kLabels));
    QSignalSpy changed(control, &SegmentedControl::currentChanged);
    control->setCurrent(2);
    EXPECT_EQ(control->current(), 2);
    EXPECT_TRUE(static_cast<QAbstractButton*>(control->segment(2))->isChecked());
    for (int outside : {-1, 3}) {
        control->setCurrent(outside);
        EXPECT_EQ(control->current(), 2) << outside;
    }
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(control->segment(3), nullptr);

    // A click on the segment the program chose is no change either.
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    ViewTestKit::click(control->segment(2));
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(SegmentedControlTest, TheChosenSegmentIsRaisedOnTheSurfaceOverTheTrack) {
    for (const auto size : {SegmentedControl::Size::regular, SegmentedControl::Size::small}) {
        Host host(Appearance::dark);
        auto* control = host.hold(new SegmentedControl(kLabels, size));
        ASSERT_TRUE(ViewTestKit::showAndWait(&host));
        EXPECT_EQ(control->height(), size == SegmentedControl::Size::regular ? 24 : 26);
        EXPECT_EQ(control->sizeHint().height(), control->height());
        // Left of every label, inside the segment: the thumb's fill or the track's.
        QWidget* chosen = control->segment(0);
        QWidget* other = control->segment(1);
        const QPoint inChosen = chosen->mapTo(control, QPoint(5, chosen->height() / 2));
        const QPoint inOther = other->mapTo(control, QPoint(5, other->height() / 2));
        EXPECT_TRUE(near(pixel(control, inChosen), OrvikTheme::surface.resolve(Appearance::dark)))
            << describe(pixel(control, inChosen));
        EXPECT_TRUE(near(pixel(control, inOther), OrvikTheme::surfaceSecondary.resolve(Appearance::dark)))
            << describe(pixel(control, inOther));
        control->setCurrent(1);
        EXPECT_TRUE(near(pixel(control, inOther), OrvikTheme::surface.resolve(Appearance::dark)));
        EXPECT_TRUE(near(pixel(control, inChosen), OrvikTheme::surfaceSecondary.resolve(Appearance::dark)));
    }
}
