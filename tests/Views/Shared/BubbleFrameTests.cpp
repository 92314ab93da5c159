#include "DesignSystem/ThemeStore.h"
#include "Views/Shared/BubbleFrame.h"
#include "Views/Shared/WidgetPixels.h"

#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class BubbleFrameTest : public WidgetPixels::Test {};

} // namespace

TEST_F(BubbleFrameTest, TheUsersBubbleIsTintedAndAReplyLiesOnTheSurfaceWithAHairline) {
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        Host host(appearance);
        auto* own = host.hold(new BubbleFrame(BubbleFrame::Fill::tinted));
        auto* reply = host.hold(new BubbleFrame(BubbleFrame::Fill::surface));
        own->setFixedSize(80, 40);
        reply->setFixedSize(80, 40);
        ASSERT_TRUE(ViewTestKit::showAndWait(&host));
        EXPECT_EQ(own->fill(), BubbleFrame::Fill::tinted);
        const QColor ground = OrvikTheme::background.resolve(appearance);
        EXPECT_TRUE(near(pixel(own, {40, 20}), OrvikTheme::accentSubtle().resolve(appearance)));
        EXPECT_TRUE(near(pixel(own, {40, 0}), OrvikTheme::accentSubtle().resolve(appearance)))
            << "no outline";
        EXPECT_TRUE(near(pixel(reply, {40, 20}), OrvikTheme::surface.resolve(appearance)));
        const QColor edge = pixel(reply, {40, 0});
        EXPECT_TRUE(near(
            edge, blend(OrvikTheme::surface.resolve(appearance), OrvikTheme::border.resolve(appearance), 0.5),
            12))
            << describe(edge);
        // Rounded by the bubble's radius: the corner shows the window.
        EXPECT_TRUE(near(pixel(own, {0, 0}), ground));
        EXPECT_TRUE(near(pixel(reply, {1, 1}), ground));
    }
}

TEST_F(BubbleFrameTest, TheTintFollowsTheAccent) {
    Host host;
    auto* own = host.hold(new BubbleFrame(BubbleFrame::Fill::tinted));
    own->setFixedSize(60, 30);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    const QColor before = pixel(own, {30, 15});
    ThemeStore::shared().setAccentChoice(AccentChoice::rose);
    const QColor after = pixel(own, {30, 15});
    EXPECT_NE(after, before);
    EXPECT_TRUE(near(after, OrvikTheme::accentSubtle().resolve(Appearance::light)));
}
