#include "Views/Shared/VerdictBadge.h"
#include "Views/Shared/WidgetPixels.h"

#include <QFontMetricsF>
#include <QImage>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class VerdictBadgeTest : public WidgetPixels::Test {};

} // namespace

TEST_F(VerdictBadgeTest, VerdictBadgeTextAndColourPerVerdict) {
    struct Row {
        MemoryAdvisor::Verdict verdict;
        const char* text;
        DynamicColor color;
    };
    const Row rows[] = {
        {MemoryAdvisor::Verdict::fits, "Fits", OrvikTheme::success},
        {MemoryAdvisor::Verdict::tight, "Tight", OrvikTheme::warning},
        {MemoryAdvisor::Verdict::tooLarge, "Too large", OrvikTheme::danger},
    };
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.text);
            Host host(appearance);
            auto* badge = host.hold(new VerdictBadge(row.verdict));
            host.adjustSize();
            EXPECT_EQ(VerdictBadge::text(row.verdict), QLatin1String(row.text));
            const QFontMetricsF metrics(OrvikTheme::font(11, QFont::Medium));
            EXPECT_EQ(badge->sizeHint().width(),
                      qCeil(metrics.horizontalAdvance(QLatin1String(row.text)) + 16));
            EXPECT_EQ(badge->sizeHint().height(), qCeil(metrics.height() + 4));
            // The capsule just inside its left end: the verdict colour at 12 % over the window.
            const QColor capsule = pixel(badge, {5, badge->height() / 2});
            const QColor expected =
                blend(OrvikTheme::background.resolve(appearance), row.color.resolve(appearance), 0.12);
            EXPECT_TRUE(near(capsule, expected)) << describe(capsule) << " vs " << describe(expected);
            // The corner lies outside the capsule.
            EXPECT_TRUE(near(pixel(badge, {0, 0}), OrvikTheme::background.resolve(appearance)));
            // The text is drawn in the verdict colour itself.
            const QImage image = badge->grab().toImage();
            bool inked = false;
            for (int x = 8; x < image.width() - 8 && !inked; ++x)
                for (int y = 0; y < image.height() && !inked; ++y)
                    inked = near(image.pixelColor(x, y), row.color.resolve(appearance), 24);
            EXPECT_TRUE(inked);
        }
    }
}
