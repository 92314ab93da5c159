#include "Views/Shared/Surface.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

// A 40 × 30 surface of radius 10 painted on white.
QImage painted(const QColor& outline, double outlineWidth) {
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    Surface::paint(p, QRectF(0, 0, 40, 30), 10, QColor(Qt::red), outline, outlineWidth);
    return image;
}

} // namespace

TEST(Surface, TheOutlineLiesInsideTheRectangleAndTheCornersStayClear) {
    const QImage image = painted(Qt::blue, 1);
    EXPECT_EQ(image.pixelColor(20, 15), QColor(Qt::red)) << "filled inside";
    // A one-pixel outline inset by half its width covers the edge pixels exactly.
    EXPECT_EQ(image.pixelColor(20, 0), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(20, 29), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(0, 15), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(39, 15), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(20, 1), QColor(Qt::red)) << "and nothing more";
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white)) << "the rounded corner leaves the ground";
}

TEST(Surface, WithoutAnOutlineTheFillReachesTheEdge) {
    for (const auto& [outline, width] : {std::pair{QColor(), 1.0}, {QColor(Qt::blue), 0.0}}) {
        const QImage image = painted(outline, width);
        EXPECT_EQ(image.pixelColor(20, 0), QColor(Qt::red));
        EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
    }
}

TEST(Surface, AHairlineIsDrawnAtHalfStrength) {
    const QColor edge = painted(Qt::blue, 0.5).pixelColor(20, 0);
    EXPECT_GT(edge.blue(), 80);
    EXPECT_GT(edge.red(), 80) << "blended with the fill under it";
}

TEST(Surface, ThePaintersStateIsKept) {
    QImage image(10, 10, QImage::Format_ARGB32);
    QPainter p(&image);
    p.setPen(QPen(Qt::green, 3));
    Surface::paint(p, QRectF(0, 0, 10, 10), 2, Qt::red, Qt::blue);
    EXPECT_EQ(p.pen().color(), QColor(Qt::green));
    EXPECT_EQ(p.pen().widthF(), 3);
    EXPECT_FALSE(p.testRenderHint(QPainter::Antialiasing));
}
