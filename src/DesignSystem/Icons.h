#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

// The views' symbols: each symbol name maps to an SVG compiled into the resources (icons.table),
// drawn in any colour of the theme. Outline icons are stroked in the colour; filled ones are
// filled too.
namespace Icons {

struct Entry {
    QString symbol;
    QString file; // the icon set's own name, for reference
    bool filled = false;
};

// Every row of the table, in its order.
const QList<Entry>& table();
bool contains(const QString& symbol);

// The SVG text of a symbol with its colour put in, or empty for an unknown symbol.
QByteArray svg(const QString& symbol, const QColor& color, double strokeWidth = 2.0);

// The symbol drawn `size` logical pixels square; a null pixmap for an unknown symbol.
// `strokeWidth` is in the icon's own 24-unit grid (2 is regular; heavier for bold symbols).
QPixmap pixmap(const QString& symbol, const QColor& color, double size, double devicePixelRatio = 1.0,
               double strokeWidth = 2.0);
QIcon icon(const QString& symbol, const QColor& color, double size, double strokeWidth = 2.0);
void paint(QPainter& painter, const QRectF& rect, const QString& symbol, const QColor& color,
           double strokeWidth = 2.0);

} // namespace Icons
