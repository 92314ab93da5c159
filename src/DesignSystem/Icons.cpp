#include "DesignSystem/Icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QtDebug>

// The resources live in a static library: referring to them here keeps the linker from dropping them.
static void initIconResources() {
    Q_INIT_RESOURCE(orvik_icons);
}

namespace {

QList<Icons::Entry> readTable() {
    QList<Icons::Entry> entries;
    initIconResources();
    QFile file(QStringLiteral(":/icons/table"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning("The icon table is not in the resources");
        return entries;
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QStringList columns = line.split(u' ', Qt::SkipEmptyParts);
        if (columns.size() < 2)
            continue;
        entries.append({columns[0], columns[1], columns.size() > 2 && columns[2] == QLatin1String("fill")});
    }
    return entries;
}

const QHash<QString, Icons::Entry>& index() {
    static const QHash<QString, Icons::Entry> byName = [] {
        QHash<QString, Icons::Entry> h;
        for (const Icons::Entry& e : Icons::table())
            h.insert(e.symbol, e);
        return h;
    }();
    return byName;
}

QByteArray rawSvg(const QString& symbol) {
    static QHash<QString, QByteArray> cache;
    auto it = cache.find(symbol);
    if (it == cache.end()) {
        QFile file(QStringLiteral(":/icons/") + symbol + QStringLiteral(".svg"));
        it = cache.insert(symbol, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return *it;
}

} // namespace

namespace Icons {

const QList<Entry>& table() {
    static const QList<Entry> entries = readTable();
    return entries;
}

bool contains(const QString& symbol) {
    return index().contains(symbol);
}

QByteArray svg(const QString& symbol, const QColor& color, double strokeWidth) {
    const auto it = index().constFind(symbol);
    if (it == index().constEnd())
        return {};
    QByteArray text = rawSvg(symbol);
    if (text.isEmpty())
        return {};
    const QByteArray name = color.name(QColor::HexRgb).toLatin1();
    text.replace("currentColor", name);
    text.replace("stroke-width=\"2\"", "stroke-width=\"" + QByteArray::number(strokeWidth) + "\"");
    if (color.alphaF() < 1.0)
        text.replace("<svg", "<svg opacity=\"" + QByteArray::number(color.alphaF()) + "\"");
    if (it->filled)
        text.replace("fill=\"none\"", "fill=\"" + name + "\"");
    return text;
}

QPixmap pixmap(const QString& symbol, const QColor& color, double size, double devicePixelRatio,
               double strokeWidth) {
    const QString key = QStringLiteral("orvik-icon:%1:%2:%3:%4:%5")
                            .arg(symbol, color.name(QColor::HexArgb))
                            .arg(size)
                            .arg(devicePixelRatio)
                            .arg(strokeWidth);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    const QByteArray text = svg(symbol, color, strokeWidth);
    if (text.isEmpty()) {
        qWarning() << "No icon for the symbol" << symbol;
        return {};
    }
    QSvgRenderer renderer(text);
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap result(pixels, pixels);
    result.fill(Qt::transparent);
    {
        QPainter p(&result);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, pixels, pixels));
    }
    result.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, result);
    return result;
}

QIcon icon(const QString& symbol, const QColor& color, double size, double strokeWidth) {
    QIcon result;
    for (double dpr : {1.0, 2.0})
        result.addPixmap(pixmap(symbol, color, size, dpr, strokeWidth));
    return result;
}

void paint(QPainter& painter, const QRectF& rect, const QString& symbol, const QColor& color,
           double strokeWidth) {
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const double side = std::min(rect.width(), rect.height());
    const QPixmap pm = pixmap(symbol, color, side, dpr, strokeWidth);
    if (pm.isNull())
        return;
    const QRectF target(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter.drawPixmap(target, pm, QRectF(pm.rect()));
}

} // namespace Icons
