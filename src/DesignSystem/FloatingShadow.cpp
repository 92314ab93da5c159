#include "DesignSystem/FloatingShadow.h"

#include "DesignSystem/OrvikTheme.h"

#include <QCache>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <vector>

namespace {

// Three box blurs approximate a Gaussian; the blur radius covers about two standard deviations.
void boxBlurAlpha(QImage& image, int radius) {
    if (radius < 1)
        return;
    const int w = image.width();
    const int h = image.height();
    std::vector<int> line(size_t(std::max(w, h)));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w;
        const int inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            auto at = [&](int i) -> uchar& {
                return horizontal ? image.scanLine(o)[i * 4 + 3] : image.scanLine(i)[o * 4 + 3];
            };
            for (int i = 0; i < inner; ++i)
                line[size_t(i)] = at(i);
            int sum = 0;
            const int span = 2 * radius + 1;
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < inner) ? line[size_t(i)] : 0;
            for (int i = 0; i < inner; ++i) {
                at(i) = uchar(sum / span);
                const int add = i + radius + 1;
                const int drop = i - radius;
                sum += (add < inner ? line[size_t(add)] : 0) - (drop >= 0 ? line[size_t(drop)] : 0);
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(true);
        pass(false);
    }
}

QImage shadowImage(QSizeF size, double cornerRadius, double dpr) {
    static QCache<QString, QImage> cache(64);
    const double blur = OrvikTheme::floatingShadowRadius;
    const QString key = QStringLiteral("%1x%2r%3@%4")
                            .arg(qRound(size.width()))
                            .arg(qRound(size.height()))
                            .arg(cornerRadius)
                            .arg(dpr);
    if (QImage* hit = cache.object(key))
        return *hit;

    const int margin = int(std::ceil(blur));
    const QSize pixels((QSizeF(size.width() + 2 * margin, size.height() + 2 * margin) * dpr).toSize());
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        QPainterPath path;
        path.addRoundedRect(QRectF(QPointF(margin, margin), size), cornerRadius, cornerRadius);
        p.fillPath(path, Qt::black);
    }
    boxBlurAlpha(image, std::max(1, int(std::lround(blur * dpr / 3.0))));
    // Tint with the shadow colour: scale the blurred coverage by its alpha.
    const int alpha = OrvikTheme::shadowColor().alpha();
    for (int y = 0; y < image.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int a = qAlpha(row[x]) * alpha / 255;
            row[x] = qRgba(0, 0, 0, a);
        }
    }
    image.setDevicePixelRatio(dpr);
    cache.insert(key, new QImage(image));
    return image;
}

} // namespace

void paintFloatingShadow(QPainter& painter, const QRectF& shape, double cornerRadius) {
    if (shape.isEmpty())
        return;
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage image = shadowImage(shape.size(), cornerRadius, dpr);
    const double margin = std::ceil(OrvikTheme::floatingShadowRadius);
    painter.drawImage(shape.topLeft() + QPointF(-margin, -margin + OrvikTheme::floatingShadowOffsetY), image);
}

QMarginsF floatingShadowMargins() {
    const double r = OrvikTheme::floatingShadowRadius;
    return {r, r - OrvikTheme::floatingShadowOffsetY, r, r + OrvikTheme::floatingShadowOffsetY};
}
