#include "Views/Shared/CircleButton.h"
#include "Views/Shared/WidgetPixels.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class CircleButtonTest : public WidgetPixels::Test {};

} // namespace

TEST_F(CircleButtonTest, AWhiteSymbolOnItsFillOutsideWhichNothingIsPainted) {
    Host host(Appearance::dark);
    auto* button = host.hold(new CircleButton(28));
    button->setSymbol(QStringLiteral("arrow.up"), 13, 3);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    EXPECT_EQ(button->size(), QSize(28, 28));
    EXPECT_EQ(button->sizeHint(), QSize(28, 28));

    const QColor accent = OrvikTheme::accent().resolve(Appearance::dark);
    EXPECT_EQ(button->fillColor(), accent) << "the accent unless told otherwise";
    EXPECT_TRUE(near(pixel(button, {4, 14}), accent)) << describe(pixel(button, {4, 14}));
    // The corner lies outside the circle: the window shows through.
    EXPECT_TRUE(near(pixel(button, {0, 0}), OrvikTheme::background.resolve(Appearance::dark)));
    // The arrow's shaft runs down the middle in white.
    EXPECT_TRUE(near(pixel(button, {14, 16}), Qt::white, 40)) << describe(pixel(button, {14, 16}));
}

TEST_F(CircleButtonTest, TheFillFollowsItsSourceAndADisabledCircleIsNotFaded) {
    Host host;
    auto* button = host.hold(new CircleButton(28));
    bool danger = false;
    button->setFill([&] { return danger ? OrvikTheme::danger : OrvikTheme::textTertiary; });
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    const QColor tertiary = OrvikTheme::textTertiary.resolve(Appearance::light);
    EXPECT_TRUE(near(pixel(button, {4, 14}), tertiary));

    danger = true;
    button->update();
    EXPECT_TRUE(near(pixel(button, {4, 14}), OrvikTheme::danger.resolve(Appearance::light)));

    // Its colour alone shows that it cannot be pressed.
    button->setEnabled(false);
    EXPECT_TRUE(near(pixel(button, {4, 14}), OrvikTheme::danger.resolve(Appearance::light)));
    ViewTestKit::click(button);
    EXPECT_EQ(clicked.count(), 0);
    button->setEnabled(true);
    ViewTestKit::click(button);
    EXPECT_EQ(clicked.count(), 1);
}
