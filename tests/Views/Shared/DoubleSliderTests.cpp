#include "Views/Shared/DoubleSlider.h"
#include "support/ViewTestKit.h"

#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

TEST(DoubleSlider, ShowingAValuePutsTheKnobThereWithoutReportingIt) {
    struct Case {
        double shown;
        double knob;
    };
    const Case cases[] = {
        {0.7, 0.7},
        {1.05, 1.05},
        {0.05, 0.05},
        {2, 2},
        {3, 2},                                           // beyond the range: at its end
        {-1, 0.05},                                       // below it: at the start
        {std::numeric_limits<double>::quiet_NaN(), 0.05}, // nothing to show: the start
        {std::numeric_limits<double>::infinity(), 0.05},
    };
    DoubleSlider slider(0.05, 2);
    QSignalSpy moved(&slider, &DoubleSlider::moved);
    for (const Case& c : cases) {
        slider.showValue(c.shown);
        EXPECT_NEAR(slider.doubleValue(), c.knob, 1e-4) << c.shown;
    }
    EXPECT_EQ(moved.count(), 0);
    EXPECT_EQ(slider.minimumValue(), 0.05);
    EXPECT_EQ(slider.maximumValue(), 2);
}

TEST(DoubleSlider, TheUsersMovementsReportTheValueOfTheKnob) {
    QWidget window;
    auto* slider = new DoubleSlider(1, 1.5, &window);
    slider->setFixedWidth(200);
    ASSERT_TRUE(ViewTestKit::showAndWait(&window));
    slider->showValue(1);
    QSignalSpy moved(slider, &DoubleSlider::moved);
    slider->setFocus();

    // A key step is a hundredth of the range, a page a tenth.
    QTest::keyClick(slider, Qt::Key_Right);
    ASSERT_EQ(moved.count(), 1);
    EXPECT_NEAR(moved.last().at(0).toDouble(), 1.005, 1e-9);
    QTest::keyClick(slider, Qt::Key_PageUp);
    EXPECT_NEAR(moved.last().at(0).toDouble(), 1.055, 1e-9);
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_DOUBLE_EQ(moved.last().at(0).toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 1.5);

    // So fine that no step is felt: a tiny distance from the start is a value of its own.
    slider->setValue(1);
    EXPECT_GT(moved.last().at(0).toDouble(), 1.0);
    EXPECT_LT(moved.last().at(0).toDouble(), 1.00001);
}
