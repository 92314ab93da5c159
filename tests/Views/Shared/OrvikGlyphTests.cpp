#include "Views/Shared/OrvikGlyph.h"
#include "Views/Shared/WidgetPixels.h"

#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class OrvikGlyphTest : public WidgetPixels::Test {};

} // namespace

TEST_F(OrvikGlyphTest, AccentChangeReTintsAnAccentColouredWidgetLive) {
    Host host(Appearance::dark);
    auto* glyph = host.hold(new OrvikGlyph(56, [] { return OrvikTheme::accent(); }));
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    // The path's centre joint is always on the stroke.
    EXPECT_TRUE(near(pixel(glyph, {28, 28}), QColor::fromRgb(0x17C787)));
    ThemeStore::shared().setAccentChoice(AccentChoice::rose);
    EXPECT_TRUE(near(pixel(glyph, {28, 28}), QColor::fromRgb(0xE87795)));
    // Nothing is filled: inside the box, away from the lines, the window shows through.
    EXPECT_TRUE(near(pixel(glyph, {20, 34}), OrvikTheme::background.resolve(Appearance::dark)))
        << describe(pixel(glyph, {20, 34}));
}
