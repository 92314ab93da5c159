#include "DesignSystem/OrvikTheme.h"

#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <algorithm>
#include <cmath>

namespace {

struct Families {
    QString text;
    QString monospaced;
};

// The resolved family, never an alias such as "Sans Serif": an emoji fallback after an alias
// would become the main font.
Families& families() {
    static Families f = [] {
        Families resolved;
        resolved.text = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
        resolved.monospaced = QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
        return resolved;
    }();
    return f;
}

const QString kEmojiFamily = QStringLiteral("Noto Color Emoji");

} // namespace

QColor DynamicColor::resolve(const QWidget* widget) const {
    return resolve(OrvikTheme::appearanceOf(widget));
}

DynamicColor OrvikTheme::accent() {
    return AccentChoices::color(ThemeStore::shared().accentChoice());
}

DynamicColor OrvikTheme::accentSubtle() {
    return AccentChoices::subtleColor(ThemeStore::shared().accentChoice());
}

QColor OrvikTheme::shadowColor() {
    return QColor(0, 0, 0, qRound(0.06 * 255));
}

QFont OrvikTheme::title() {
    return font(20, QFont::DemiBold);
}

QFont OrvikTheme::body() {
    return font(13.5);
}

QFont OrvikTheme::bodyEmphasis() {
    return font(13.5, QFont::Medium);
}

QFont OrvikTheme::caption() {
    return font(11);
}

QFont OrvikTheme::code() {
    return font(12.5, QFont::Normal, Design::monospaced);
}

QFont OrvikTheme::font(double pixelSize, QFont::Weight weight, Design design) {
    QFont f;
    const QString family = design == Design::monospaced ? monospacedFamily() : textFamily();
    f.setFamilies({family, kEmojiFamily});
    if (design == Design::monospaced)
        f.setStyleHint(QFont::Monospace);
    // Qt draws text at whole pixel sizes only (a fractional size is rounded when the font is
    // matched), so the rounding is done here, the same on every screen: 13.5 is drawn at 14.
    f.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    f.setWeight(weight);
    return f;
}

QString OrvikTheme::textFamily() {
    return families().text;
}

QString OrvikTheme::monospacedFamily() {
    return families().monospaced;
}

void OrvikTheme::setFontFamilies(const QString& text, const QString& monospaced) {
    families() = {text, monospaced};
}

Appearance OrvikTheme::appearanceOf(const QWidget* widget) {
    return WindowAppearance::appearanceOf(widget);
}
