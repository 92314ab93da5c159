#include "DesignSystem/AccentChoice.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Shared/WidgetPixels.h"
#include "support/ViewTestKit.h"

#include <gtest/gtest.h>

using WidgetPixels::near;

TEST(StyledButton, SizesFollowTheControlSize) {
    StyledButton regular(StyledButton::Style::bordered, QStringLiteral("Load"));
    StyledButton small(StyledButton::Style::bordered, QStringLiteral("Load"), StyledButton::small());
    EXPECT_EQ(regular.sizeHint().height(), 24);
    EXPECT_EQ(small.sizeHint().height(), 22);
    EXPECT_GT(regular.sizeHint().width(), small.sizeHint().width()) << "the regular label is larger";

    // A prominent button with its own metrics grows by its padding on each side.
    StyledButton padded(StyledButton::Style::prominent, QStringLiteral("Open Library"),
                        StyledButton::Metrics{OrvikTheme::body(), 12, 4, 0, 6});
    StyledButton bare(StyledButton::Style::prominent, QStringLiteral("Open Library"),
                      StyledButton::Metrics{OrvikTheme::body(), 0, 0, 0, 6});
    EXPECT_EQ(padded.sizeHint() - bare.sizeHint(), QSize(24, 8));

    // A plain button is its label with little room, never shorter than its minimum.
    StyledButton plain(StyledButton::Style::plain, QString(), StyledButton::small());
    plain.setSymbol(QStringLiteral("pause.fill"), 10);
    EXPECT_EQ(plain.sizeHint(), QSize(16, 16));
}

TEST(StyledButton, EachStylePaintsItsFillAndLabelColour) {
    struct Case {
        StyledButton::Style style;
        QColor fill;
        QColor label;
    };
    StyledButton probe(StyledButton::Style::plain, QStringLiteral("x"));
    const Case cases[] = {
        {StyledButton::Style::prominent, OrvikTheme::fillForWhiteText(OrvikTheme::accent().resolve(&probe)),
         Qt::white},
        {StyledButton::Style::destructive, OrvikTheme::fillForWhiteText(OrvikTheme::danger.resolve(&probe)),
         Qt::white},
        {StyledButton::Style::bordered, OrvikTheme::surfaceSecondary.resolve(&probe),
         OrvikTheme::textPrimary.resolve(&probe)},
    };
    for (const Case& c : cases) {
        StyledButton button(c.style, QStringLiteral("Go"));
        button.resize(button.sizeHint() + QSize(40, 0));
        EXPECT_TRUE(near(ViewTestKit::pixel(&button, QPoint(6, button.height() / 2)), c.fill))
            << int(c.style);
        EXPECT_EQ(button.foregroundColor(), c.label) << int(c.style);
    }
    // Switching the style repaints in the new one.
    StyledButton button(StyledButton::Style::prominent, QStringLiteral("Load"));
    button.resize(button.sizeHint());
    button.setStyle(StyledButton::Style::bordered);
    EXPECT_TRUE(near(ViewTestKit::pixel(&button, QPoint(6, button.height() / 2)),
                     OrvikTheme::surfaceSecondary.resolve(&button)));
}

TEST(StyledButton, EveryLabelReadsAtFourAndAHalfToOneInBothAppearances) {
    using Style = StyledButton::Style;
    for (const AccentChoice accent : AccentChoices::allCases()) {
        ThemeStore::shared().setAccentChoice(accent);
        for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
            for (const Style style : {Style::prominent, Style::destructive, Style::bordered, Style::plain}) {
                const QColor label = StyledButton::labelColor(style, appearance);
                // A plain button stands on the window's background or on a card's surface.
                QList<QColor> behind;
                if (const std::optional<QColor> fill = StyledButton::fillColor(style, appearance))
                    behind << *fill;
                else
                    behind << OrvikTheme::background.resolve(appearance)
                           << OrvikTheme::surface.resolve(appearance);
                for (const QColor& under : behind)
                    EXPECT_GE(OrvikTheme::contrastRatio(label, under), OrvikTheme::minimumTextContrast)
                        << AccentChoices::rawValue(accent).toStdString() << " " << int(appearance)
                        << " style " << int(style) << " " << label.name().toStdString() << " on "
                        << under.name().toStdString();
            }
        }
    }
    ThemeStore::restoreDefaultsForTesting();

    // The ratio itself: black on white is 21, a colour on itself 1, and the order does not matter.
    EXPECT_NEAR(OrvikTheme::contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(OrvikTheme::contrastRatio(QColor(0x777777), QColor(0x777777)), 1.0, 1e-9);
    EXPECT_NEAR(OrvikTheme::contrastRatio(QColor(0x0E9F6E), Qt::white),
                OrvikTheme::contrastRatio(Qt::white, QColor(0x0E9F6E)), 1e-12);
    // A fill that already reads keeps its colour; a pale one is deepened in the same hue.
    EXPECT_EQ(OrvikTheme::fillForWhiteText(QColor(0x202020)), QColor(0x202020));
    const QColor mint = OrvikTheme::fillForWhiteText(QColor(0x17C787));
    EXPECT_GE(OrvikTheme::contrastRatio(Qt::white, mint), OrvikTheme::minimumTextContrast);
    EXPECT_LT(OrvikTheme::contrastRatio(Qt::white, mint), OrvikTheme::minimumTextContrast + 0.5)
        << "no deeper than needed";
    EXPECT_NEAR(mint.toHsl().hslHue(), QColor(0x17C787).toHsl().hslHue(), 2);
}
