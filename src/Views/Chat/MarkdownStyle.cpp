/*
 * Builds the set of colours and fonts that the Markdown views draw with. resolve() takes the chat
 * font size, fills in fixed colours and derives the text fonts from that size, while captions keep
 * their own. Every font goes through one helper that converts pixels to points for the primary
 * screen. Equality lets a holder of a style compare it with a newly resolved one.
 */
#include "Views/Chat/MarkdownStyle.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>

namespace {

// Stand-ins for the theme until it is available here: the light values of its tokens.
double logicalDpi() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, 96 keeps the division in fontPx() defined.
    return screen ? screen->logicalDotsPerInchY() : 96.0;
}

QFont fontPx(double pixelSize, QFont::Weight weight, bool monospaced) {
    QFont f = QFontDatabase::systemFont(monospaced ? QFontDatabase::FixedFont : QFontDatabase::GeneralFont);
    // Names the family the system font actually resolves to, instead of the one requested, which
    // may be an alias.
    f.setFamilies({QFontInfo(f).family()});
    // A point is 1/72 inch, so at 96 dpi 13.5 pixels become 13.5 * 72 / 96 = 10.125 points.
    f.setPointSizeF(pixelSize * 72.0 / logicalDpi());
    f.setWeight(weight);
    return f;
}

} // namespace

MarkdownStyle MarkdownStyle::resolve(const QWidget* widget) {
    return resolve(widget, 13.5);
}

MarkdownStyle MarkdownStyle::resolve(const QWidget* /*widget*/, double chatFontSize) {
    MarkdownStyle s;
    s.chatFontSize = chatFontSize;
    s.textPrimary = QColor::fromRgb(0x1A1E1C);
    s.textSecondary = QColor::fromRgb(0x6B7472);
    s.textTertiary = QColor::fromRgb(0x9EA8A5);
    s.border = QColor::fromRgb(0xE4E9E6);
    s.surfaceSecondary = QColor::fromRgb(0xF2F5F3);
    s.success = QColor::fromRgb(0x2FA36B);
    s.accent = QColor::fromRgb(0x0E9F6E);
    s.syntaxComment = QColor::fromRgb(0x8A948F);
    s.syntaxKeyword = QColor::fromRgb(0x0E86C4);
    s.syntaxNumber = QColor::fromRgb(0xC47A0E);
    s.syntaxString = QColor::fromRgb(0x2FA36B);
    s.body = fontPx(chatFontSize, QFont::Normal, false);
    s.inlineCode = fontPx(chatFontSize, QFont::Normal, true);
    // Headings step down by 2 from 6 above the body: with 13.5 they are 19.5, 17.5 and 15.5.
    s.headings[0] = fontPx(chatFontSize + 6, QFont::DemiBold, false);
    s.headings[1] = fontPx(chatFontSize + 4, QFont::DemiBold, false);
    s.headings[2] = fontPx(chatFontSize + 2, QFont::DemiBold, false);
    s.caption = fontPx(11, QFont::Normal, false);
    s.codeBlock = fontPx(codeFontSize(chatFontSize), QFont::Normal, true);
    return s;
}

bool MarkdownStyle::operator==(const MarkdownStyle& o) const {
    return chatFontSize == o.chatFontSize && textPrimary == o.textPrimary &&
           textSecondary == o.textSecondary && textTertiary == o.textTertiary && border == o.border &&
           surfaceSecondary == o.surfaceSecondary && success == o.success && accent == o.accent &&
           body == o.body && inlineCode == o.inlineCode && headings[0] == o.headings[0] &&
           headings[1] == o.headings[1] && headings[2] == o.headings[2] && caption == o.caption &&
           codeBlock == o.codeBlock;
}
