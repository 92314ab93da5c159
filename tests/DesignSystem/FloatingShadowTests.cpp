#include "DesignSystem/FloatingShadow.h"
#include "DesignSystem/OrvikTheme.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

TEST(FloatingShadow, ASoftShadowTwoPixelsDownWithinItsMargins) {
    QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QRectF shape(50, 50, 100, 60);
    {
        QPainter p(&image);
        paintFloatingShadow(p, shape, 14);
    }
    auto alpha = [&](int x, int y) {
        return qAlpha(image.pixel(x, y));
    };
    const int peak = OrvikTheme::shadowColor().alpha();
    // Under the shape at most the shadow colour's own opacity, and every pixel black.
    EXPECT_LE(alpha(100, 80), peak);
    EXPECT_GE(alpha(100, 80), peak - 2);
    EXPECT_EQ(qRed(image.pixel(100, 80)), 0);
    // Offset down: more shadow just below the shape than just above it.
    EXPECT_GT(alpha(100, int(shape.bottom()) + 3), alpha(100, int(shape.top()) - 4));
    // Soft: it fades out across the blur radius and is gone beyond the margins.
    EXPECT_GT(alpha(100, int(shape.bottom()) + 2), alpha(100, int(shape.bottom()) + 8));
    const QMarginsF margins = floatingShadowMargins();
    EXPECT_EQ(alpha(100, int(shape.bottom() + margins.bottom()) + 2), 0);
    EXPECT_EQ(alpha(int(shape.left() - margins.left()) - 2, 80), 0);
}
