#include "DesignSystem/Icons.h"

#include <QImage>
#include <QSet>
#include <QSvgRenderer>
#include <gtest/gtest.h>

namespace {

// Every symbol the views draw. A view that starts using another symbol adds it here and to
// icons.table; the table is then checked for it below.
const char* const kSymbolsTheViewsUse[] = {
    "arrow.down",
    "arrow.down.circle",
    "arrow.up",
    "bolt.circle",
    "brain",
    "bubble.left.and.text.bubble.right",
    "checkmark",
    "checkmark.circle.fill",
    "chevron.down",
    "chevron.left",
    "chevron.right",
    "cpu",
    "doc.on.doc",
    "eject",
    "ellipsis.circle",
    "exclamationmark.triangle",
    "eye",
    "eye.slash",
    "gauge.with.dots.needle.67percent",
    "gearshape",
    "info.circle",
    "internaldrive",
    "keyboard",
    "lock",
    "magnifyingglass",
    "paintpalette",
    "paperclip",
    "pause.fill",
    "pin.fill",
    "play.fill",
    "slider.horizontal.3",
    "square.and.arrow.up",
    "square.and.pencil",
    "square.stack.3d.up",
    "square.stack.3d.up.slash",
    "stop.fill",
    "text.badge.star",
    "wrench.and.screwdriver",
    "xmark",
};

// Counts the pixels that carry colour, and checks that all of them are the colour asked for.
int tintedPixels(const QImage& image, QColor color, bool* otherColour) {
    int count = 0;
    *otherColour = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() < 200)
                continue;
            ++count;
            if (qAbs(c.red() - color.red()) > 2 || qAbs(c.green() - color.green()) > 2 ||
                qAbs(c.blue() - color.blue()) > 2)
                *otherColour = true;
        }
    return count;
}

} // namespace

TEST(IconTable, CoversEverySymbolTheViewsUse) {
    QSet<QString> inTable;
    for (const Icons::Entry& e : Icons::table()) {
        EXPECT_FALSE(inTable.contains(e.symbol)) << "listed twice: " << e.symbol.toStdString();
        inTable.insert(e.symbol);
    }
    for (const char* symbol : kSymbolsTheViewsUse)
        EXPECT_TRUE(inTable.contains(QString::fromLatin1(symbol))) << "no icon for " << symbol;
    EXPECT_EQ(inTable.size(), qsizetype(std::size(kSymbolsTheViewsUse)));
}

TEST(IconTable, EveryIconIsCompiledInAndDrawsInTheColourAskedFor) {
    ASSERT_FALSE(Icons::table().isEmpty()) << "the table is not in the resources";
    const QColor tint = QColor::fromRgb(0xC44D68);
    for (const Icons::Entry& e : Icons::table()) {
        SCOPED_TRACE(e.symbol.toStdString() + " -> " + e.file.toStdString());
        const QByteArray svg = Icons::svg(e.symbol, tint);
        ASSERT_FALSE(svg.isEmpty()) << "icon missing from the resources (run scripts/bootstrap)";
        EXPECT_FALSE(svg.contains("currentColor"));
        EXPECT_TRUE(QSvgRenderer(svg).isValid());

        const QPixmap pm = Icons::pixmap(e.symbol, tint, 24, 2.0);
        ASSERT_EQ(pm.size(), QSize(48, 48));
        EXPECT_EQ(pm.devicePixelRatio(), 2.0);
        bool otherColour = false;
        const int inked = tintedPixels(pm.toImage(), tint, &otherColour);
        EXPECT_GT(inked, 48 * 48 / 40) << "blank icon";
        EXPECT_FALSE(otherColour);
    }
}

TEST(IconTable, FilledSymbolsAreFilledAndUnknownOnesDrawNothing) {
    bool other = false;
    const QColor ink = Qt::black;
    const int filled =
        tintedPixels(Icons::pixmap(QStringLiteral("stop.fill"), ink, 24).toImage(), ink, &other);
    // The outline square covers a ring; the filled one its whole inside too.
    EXPECT_GT(filled, 24 * 24 / 2);
    EXPECT_TRUE(Icons::pixmap(QStringLiteral("no.such.symbol"), ink, 24).isNull());
    EXPECT_TRUE(Icons::svg(QStringLiteral("no.such.symbol"), ink).isEmpty());
    EXPECT_FALSE(Icons::contains(QStringLiteral("table")));
}
