#include "Views/Shared/InfoBadge.h"
#include "Views/Shared/WidgetPixels.h"

#include <QFontMetricsF>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class InfoBadgeTest : public WidgetPixels::Test {};

} // namespace

TEST_F(InfoBadgeTest, InfoBadgeIsACapsuleWithAHairline) {
    Host host(Appearance::dark);
    auto* badge = host.hold(new InfoBadge(QStringLiteral("4bit")));
    host.adjustSize();
    const QFontMetricsF metrics(OrvikTheme::caption());
    EXPECT_EQ(badge->sizeHint().width(), qCeil(metrics.horizontalAdvance(QStringLiteral("4bit")) + 16));
    const int mid = badge->height() / 2;
    EXPECT_TRUE(near(pixel(badge, {6, mid}), OrvikTheme::surfaceSecondary.resolve(Appearance::dark)));
    // The edge row is the border drawn at half strength over the window.
    const QColor edge = pixel(badge, {badge->width() / 2, 0});
    const QColor expectedEdge = blend(OrvikTheme::background.resolve(Appearance::dark),
                                      OrvikTheme::border.resolve(Appearance::dark), 0.5);
    EXPECT_TRUE(near(edge, expectedEdge, 12)) << describe(edge) << " vs " << describe(expectedEdge);
    badge->setText(QStringLiteral("a much longer label"));
    EXPECT_GT(badge->sizeHint().width(), qCeil(metrics.horizontalAdvance(QStringLiteral("4bit")) + 16));
}
