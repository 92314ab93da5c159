#include "Views/Shared/HoverHighlight.h"
#include "Views/Shared/WidgetPixels.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class HoverHighlightTest : public WidgetPixels::Test {};

} // namespace

TEST_F(HoverHighlightTest, HoverHighlightFillsWhileThePointerIsOver) {
    Host host(Appearance::light);
    auto* row = host.hold(new QWidget);
    row->setFixedSize(120, 30);
    auto* highlight = new HoverHighlight(row, 6);
    QSignalSpy changes(highlight, &HoverHighlight::hoveringChanged);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    const QColor background = OrvikTheme::background.resolve(Appearance::light);
    EXPECT_FALSE(highlight->hovering());
    EXPECT_TRUE(near(pixel(row, {60, 15}), background));

    ViewTestKit::hover(row);
    EXPECT_TRUE(highlight->hovering());
    EXPECT_TRUE(near(pixel(row, {60, 15}), OrvikTheme::surfaceSecondary.resolve(Appearance::light)));
    // Rounded corners: the very corner stays clear.
    EXPECT_TRUE(near(pixel(row, {0, 0}), background));

    ViewTestKit::unhover(row);
    EXPECT_FALSE(highlight->hovering());
    EXPECT_TRUE(near(pixel(row, {60, 15}), background));
    EXPECT_EQ(changes.count(), 2);
}
