#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QPainterPath>
#include <QRectF>
#include <QSize>
#include <QString>
#include <cmath>

// The shared shape of the two badges: text padded 8 px across and 2 px down, on a capsule.
namespace BadgeGeometry {

inline constexpr double paddingX = 8;
inline constexpr double paddingY = 2;

inline QSize size(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    return {int(std::ceil(metrics.horizontalAdvance(text) + 2 * paddingX)),
            int(std::ceil(metrics.height() + 2 * paddingY))};
}

inline QPainterPath capsule(const QRectF& rect) {
    QPainterPath path;
    const double radius = rect.height() / 2;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace BadgeGeometry
