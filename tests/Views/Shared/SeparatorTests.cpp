#include "Views/Shared/Separator.h"
#include "Views/Shared/WidgetPixels.h"

#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class SeparatorTest : public WidgetPixels::Test {};

} // namespace

TEST_F(SeparatorTest, OnePixelThickAcrossItsWholeLength) {
    QWidget box;
    box.resize(200, 100);
    auto* row = new QHBoxLayout(&box);
    auto* vertical = new Separator(Qt::Vertical, Separator::Weight::full);
    auto* column = new QVBoxLayout;
    auto* horizontal = new Separator(Qt::Horizontal, Separator::Weight::hairline);
    column->addWidget(horizontal);
    row->addLayout(column);
    row->addWidget(vertical);
    ASSERT_TRUE(ViewTestKit::showAndWait(&box));
    EXPECT_EQ(horizontal->height(), 1);
    EXPECT_GT(horizontal->width(), 100) << "it takes the width it is given";
    EXPECT_EQ(vertical->width(), 1);
    EXPECT_GT(vertical->height(), 60);
    EXPECT_EQ(horizontal->orientation(), Qt::Horizontal);
    EXPECT_EQ(vertical->weight(), Separator::Weight::full);
}

TEST_F(SeparatorTest, AHairlineIsHalfTheInkOfAFullLine) {
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        Host host(appearance);
        host.resize(120, 40);
        auto* hairline = host.hold(new Separator(Qt::Vertical, Separator::Weight::hairline));
        auto* full = host.hold(new Separator(Qt::Vertical, Separator::Weight::full));
        ASSERT_TRUE(ViewTestKit::showAndWait(&host));
        const QColor border = OrvikTheme::border.resolve(appearance);
        const QColor ground = OrvikTheme::background.resolve(appearance);
        const QColor fullInk = pixel(full, {0, 10});
        const QColor halfInk = pixel(hairline, {0, 10});
        EXPECT_TRUE(near(fullInk, border)) << describe(fullInk);
        EXPECT_TRUE(near(halfInk, blend(ground, border, 0.5), 4)) << describe(halfInk);
    }
}
