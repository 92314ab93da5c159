#include "DesignSystem/FontResolution.h"
#include "DesignSystem/OrvikTheme.h"

#include <QFont>
#include <QFontInfo>
#include <gtest/gtest.h>

using FontResolution::Faces;

TEST(FontResolution, TheDesktopFontOnlyWhenItHasTheThemesWeights) {
    const Faces regularBold{{QFont::Normal, QFont::Bold}, false};
    const Faces allWeights{{QFont::Light, QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}, false};
    const Faces mediumOnly{{QFont::Normal, QFont::Medium, QFont::Bold}, false};
    const Faces variable{{QFont::Normal}, true};
    const Faces missing{};
    const struct {
        const char* name;
        Faces desktop;
        Faces fallback;
        const char* expected;
    } cases[] = {
        {"desktop with 500 and 600", allWeights, allWeights, "Desk"},
        {"desktop with regular and bold only", regularBold, allWeights, "Inter"},
        {"desktop with 500 but no 600", mediumOnly, allWeights, "Inter"},
        {"variable desktop font", variable, allWeights, "Desk"},
        {"no fallback installed keeps the desktop's", regularBold, missing, "Desk"},
        {"a variable fallback", regularBold, variable, "Inter"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FontResolution::textFamily("Desk", c.desktop, "Inter", c.fallback), QString(c.expected))
            << c.name;
}

TEST(FontResolution, ReadsTheInstalledFamiliesFaces) {
    // Installed by scripts/bootstrap: Inter has every weight, DejaVu Sans only regular and bold.
    const Faces inter = FontResolution::facesOf("Inter");
    EXPECT_TRUE(inter.weights.contains(QFont::Medium));
    EXPECT_TRUE(inter.weights.contains(QFont::DemiBold));
    EXPECT_TRUE(FontResolution::hasThemeWeights(inter));
    const Faces dejavu = FontResolution::facesOf("DejaVu Sans");
    EXPECT_TRUE(dejavu.weights.contains(QFont::Bold));
    EXPECT_FALSE(FontResolution::hasThemeWeights(dejavu));
    EXPECT_EQ(FontResolution::textFamily("DejaVu Sans", dejavu, "Inter", inter), "Inter");
    EXPECT_TRUE(FontResolution::facesOf("No Such Family 7f3a").weights.isEmpty());

    // The theme draws with the resolved family, and its medium and semibold are real faces of it.
    const QString family = FontResolution::resolveTextFamily();
    EXPECT_EQ(OrvikTheme::textFamily(), family);
    EXPECT_TRUE(FontResolution::hasThemeWeights(FontResolution::facesOf(family))) << family.toStdString();
    const QFontInfo medium(OrvikTheme::bodyEmphasis());
    EXPECT_EQ(medium.family(), family);
    EXPECT_EQ(medium.weight(), QFont::Medium);
    const QFontInfo semibold(OrvikTheme::title());
    EXPECT_EQ(semibold.weight(), QFont::DemiBold);
}
