#include "DesignSystem/OrvikTheme.h"
#include "Views/Shared/BadgeGeometry.h"

#include <QFontMetricsF>
#include <cmath>
#include <gtest/gtest.h>

TEST(BadgeGeometry, TheTextPaddedEightAcrossAndTwoDownInWholePixels) {
    const QFont font = OrvikTheme::caption();
    const QFontMetricsF metrics(font);
    for (const QString& text :
         {QString(), QStringLiteral("4bit"), QStringLiteral("Too large"), QStringLiteral("131072k ctx")}) {
        const QSize size = BadgeGeometry::size(font, text);
        EXPECT_EQ(size.width(), int(std::ceil(metrics.horizontalAdvance(text) + 16))) << text.toStdString();
        EXPECT_EQ(size.height(), int(std::ceil(metrics.height() + 4))) << text.toStdString();
        EXPECT_GE(size.width() - metrics.horizontalAdvance(text), 16.0);
    }
    EXPECT_LT(BadgeGeometry::size(font, QStringLiteral("Fits")).width(),
              BadgeGeometry::size(font, QStringLiteral("Too large")).width());
}

TEST(BadgeGeometry, TheCapsuleIsRoundedByHalfItsHeight) {
    const QRectF rect(10, 20, 60, 18);
    const QPainterPath capsule = BadgeGeometry::capsule(rect);
    EXPECT_EQ(capsule.boundingRect(), rect);
    EXPECT_TRUE(capsule.contains(rect.center()));
    // The ends are half circles: their corners lie outside, the middle of each end inside.
    EXPECT_FALSE(capsule.contains(rect.topLeft() + QPointF(1, 1)));
    EXPECT_FALSE(capsule.contains(rect.bottomRight() - QPointF(1, 1)));
    EXPECT_TRUE(capsule.contains(QPointF(rect.left() + 1, rect.center().y())));
    // Within the straight part the edge runs the full height.
    EXPECT_TRUE(capsule.contains(QPointF(rect.left() + 9.5, rect.top() + 0.5)));
}
