#include "DesignSystem/OrvikTheme.h"

#include "DesignSystem/FontResolution.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace {

struct Families {
    QString text;
    QString monospaced;
};

const Families& families() {
    static const Families f{FontResolution::resolveTextFamily(), FontResolution::resolveMonospacedFamily()};
    return f;
}

const QString kEmojiFamily = QStringLiteral("Noto Color Emoji");

// Made fonts, by pixel size, weight and design (views only, on the main thread). A copy shares
// the original's matched font engines, so measuring with it needs no new font match, which costs
// more than measuring most texts.
using FontKey = std::tuple<int, int, int>;
std::map<FontKey, QFont>& madeFonts() {
    static std::map<FontKey, QFont> fonts;
    return fonts;
}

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

int OrvikTheme::drawnPixelSize(double pixelSize) {
    return std::max(1, int(std::lround(pixelSize)));
}

QFont OrvikTheme::font(double pixelSize, QFont::Weight weight, Design design) {
    const int pixels = drawnPixelSize(pixelSize);
    const FontKey key{pixels, int(weight), int(design)};
    std::map<FontKey, QFont>& fonts = madeFonts();
    if (const auto found = fonts.find(key); found != fonts.end())
        return found->second;
    QFont f;
    const QString family = design == Design::monospaced ? monospacedFamily() : textFamily();
    f.setFamilies({family, kEmojiFamily});
    if (design == Design::monospaced)
        f.setStyleHint(QFont::Monospace);
    // Qt draws text at whole pixel sizes only (a fractional size is rounded when the font is
    // matched), so the rounding is done here, the same on every screen: 13.5 is drawn at 14.
    f.setPixelSize(pixels);
    f.setWeight(weight);
    fonts.emplace(key, f);
    return f;
}

QString OrvikTheme::textFamily() {
    return families().text;
}

QString OrvikTheme::monospacedFamily() {
    return families().monospaced;
}

namespace {

double relativeLuminance(const QColor& color) {
    auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

} // namespace

double OrvikTheme::contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor OrvikTheme::fillForWhiteText(const QColor& fill) {
    // Lightness down in small steps keeps the hue, so the accent still reads as itself.
    QColor shade = fill.toHsl();
    const QColor white(Qt::white);
    while (contrastRatio(white, shade) < minimumTextContrast && shade.lightness() > 0)
        shade.setHsl(shade.hslHue(), shade.hslSaturation(), std::max(0, shade.lightness() - 2));
    return shade.toRgb();
}

Appearance OrvikTheme::appearanceOf(const QWidget* widget) {
    return WindowAppearance::appearanceOf(widget);
}
