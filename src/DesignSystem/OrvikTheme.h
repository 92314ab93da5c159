#pragma once

#include "DesignSystem/AccentChoice.h"
#include "DesignSystem/DynamicColor.h"

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

// The application's look in one place: appearance-dependent colours, the user's accent, the type
// scale, spacing, radii, the shadow colour and the fixed colours of code highlighting.
//
// Sizes are logical pixels (a design point is one pixel); fonts are sized in pixels, never in
// points. Qt draws text at whole pixel sizes, so a font's fractional size is rounded half up
// (13.5 is drawn at 14, 12.5 at 13); geometry keeps its fractions.
class OrvikTheme {
public:
    OrvikTheme() = delete;

    static constexpr DynamicColor background{0xFAFBFA, 0x121614};
    static constexpr DynamicColor surface{0xFFFFFF, 0x1A201C};
    static constexpr DynamicColor surfaceSecondary{0xF2F5F3, 0x232A26};
    static constexpr DynamicColor textPrimary{0x1A1E1C, 0xE8ECEA};
    static constexpr DynamicColor textSecondary{0x6B7472, 0x9BA6A2};
    static constexpr DynamicColor textTertiary{0x9EA8A5, 0x6A7572};
    static constexpr DynamicColor border{0xE4E9E6, 0x2A322D};
    static constexpr DynamicColor success{0x2FA36B, 0x37B57C};
    static constexpr DynamicColor warning{0xD9822B, 0xE09244};
    static constexpr DynamicColor danger{0xD64545, 0xE25D5D};

    // The colours of the accent the user picked; read anew on every call.
    static DynamicColor accent();
    static DynamicColor accentSubtle();

    // Black at 6 %, the same in both appearances.
    static QColor shadowColor();

    // Fixed colours of the code highlighter, the same in both appearances.
    struct Syntax {
        Syntax() = delete;
        static QColor comment() { return QColor::fromRgb(0x8A948F); }
        static QColor keyword() { return QColor::fromRgb(0x0E86C4); }
        static QColor number() { return QColor::fromRgb(0xC47A0E); }
        static QColor string() { return QColor::fromRgb(0x2FA36B); }
    };

    // The type scale.
    static QFont title();        // 20 px semibold
    static QFont body();         // 13.5 px (drawn at 14)
    static QFont bodyEmphasis(); // 13.5 px medium
    static QFont caption();      // 11 px
    static QFont code();         // 12.5 px monospaced (drawn at 13)

    enum class Design { standard, monospaced };
    // A font of the text (or code) family at a pixel size and weight; any size the views need.
    static QFont font(double pixelSize, QFont::Weight weight = QFont::Normal,
                      Design design = Design::standard);

    // The whole pixel size text of `pixelSize` is drawn at.
    static int drawnPixelSize(double pixelSize);

    // The families fonts are made of, as FontResolution chooses them: the desktop's text font when
    // it has the weights the theme uses, else Inter; the desktop's fixed font.
    static QString textFamily();
    static QString monospacedFamily();

    // The WCAG contrast ratio of two opaque colours, 1 to 21.
    static double contrastRatio(const QColor& a, const QColor& b);
    // The least text contrast the theme allows (WCAG AA for body text).
    static constexpr double minimumTextContrast = 4.5;
    // `fill`, darkened just enough for white text on it to reach the minimum contrast.
    static QColor fillForWhiteText(const QColor& fill);

    // The appearance a widget is drawn in: its window's forced one, else the application's.
    static Appearance appearanceOf(const QWidget* widget);

    // Spacing steps used between and around elements.
    struct Spacing {
        Spacing() = delete;
        static constexpr double hairline = 0.5;
        static constexpr double xxs = 2;
        static constexpr double xs = 4;
        static constexpr double s = 8;
        static constexpr double m = 12;
        static constexpr double l = 16;
        static constexpr double xl = 20;
        static constexpr double xxl = 24;
        static constexpr double xxxl = 32;
    };

    // Corner radii of the recurring shapes (continuous corners are drawn as rounded rectangles).
    struct Radius {
        Radius() = delete;
        static constexpr double codeBlock = 6;
        static constexpr double bubble = 10;
        static constexpr double card = 10;
        static constexpr double floatingCard = 14;
        static constexpr double tile = 22;
    };

    // The shadow of floating elements: blur radius and vertical offset.
    static constexpr double floatingShadowRadius = 12;
    static constexpr double floatingShadowOffsetY = 2;
};
