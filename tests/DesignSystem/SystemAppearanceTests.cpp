#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"
#include "Platform/SystemAppearance.h"
#include "support/FakeAppearancePortal.h"
#include "support/ViewTestKit.h"

#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// A window that paints itself in the background token, as the views' own widgets do.
class TokenWindow : public QWidget {
public:
    TokenWindow() { resize(40, 30); }
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter(this).fillRect(rect(), OrvikTheme::background.resolve(this));
    }
};

class SystemAppearanceTest : public ::testing::Test {
protected:
    void TearDown() override {
        SystemAppearance::shared().useBusForTesting(QString());
        ThemeStore::restoreDefaultsForTesting();
    }

    void follow(FakeAppearancePortal& portal) {
        ASSERT_TRUE(portal.start()) << portal.error().toStdString();
        SystemAppearance::shared().useBusForTesting(portal.busAddress());
    }
};

} // namespace

TEST_F(SystemAppearanceTest, ReadsTheSchemeAtStart) {
    struct Case {
        uint scheme;
        bool dark;
    };
    // "No preference" falls back to the platform palette, which is light here.
    for (const Case c : {Case{1, true}, Case{2, false}, Case{0, false}}) {
        SCOPED_TRACE(c.scheme);
        FakeAppearancePortal portal(c.scheme);
        follow(portal);
        EXPECT_EQ(SystemAppearance::shared().prefersDark(), c.dark);
    }
}

TEST_F(SystemAppearanceTest, WithoutAPortalThePaletteDecides) {
    // A private bus with nobody on it: the read fails and the platform's light palette counts.
    FakeAppearancePortal portal(1);
    follow(portal);
    ASSERT_TRUE(SystemAppearance::shared().prefersDark());
    SystemAppearance::shared().useBusForTesting(QStringLiteral("unix:path=/nonexistent/bus"));
    EXPECT_FALSE(SystemAppearance::shared().prefersDark());
}

TEST_F(SystemAppearanceTest, SwitchingToDarkRepaintsAnOpenWindowLive) {
    FakeAppearancePortal portal(2);
    follow(portal);
    TokenWindow window;
    ASSERT_TRUE(ViewTestKit::showAndWait(&window));
    EXPECT_EQ(ViewTestKit::pixel(&window, {5, 5}), QColor::fromRgb(0xFAFBFA));

    const int paintsBefore = window.paints;
    portal.setColorScheme(1);
    ASSERT_TRUE(ViewTestKit::waitFor([] { return SystemAppearance::shared().prefersDark(); }));
    // Repainted by itself, before anything grabs it.
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return window.paints > paintsBefore; }));
    EXPECT_EQ(ViewTestKit::pixel(&window, {5, 5}), QColor::fromRgb(0x121614));
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor::fromRgb(0x121614));

    portal.setColorScheme(2);
    ASSERT_TRUE(ViewTestKit::waitFor([] { return !SystemAppearance::shared().prefersDark(); }));
    EXPECT_EQ(ViewTestKit::pixel(&window, {5, 5}), QColor::fromRgb(0xFAFBFA));
}

TEST_F(SystemAppearanceTest, ForcedModesIgnoreThePortal) {
    FakeAppearancePortal portal(2);
    follow(portal);
    TokenWindow window;
    ASSERT_TRUE(ViewTestKit::showAndWait(&window));

    ThemeStore::shared().setMode(ThemeStore::Mode::light);
    portal.setColorScheme(1);
    ASSERT_TRUE(ViewTestKit::waitFor([] { return SystemAppearance::shared().prefersDark(); }));
    EXPECT_EQ(WindowAppearance::shared().applicationAppearance(), Appearance::light);
    EXPECT_EQ(ViewTestKit::pixel(&window, {5, 5}), QColor::fromRgb(0xFAFBFA));

    ThemeStore::shared().setMode(ThemeStore::Mode::dark);
    portal.setColorScheme(2);
    ASSERT_TRUE(ViewTestKit::waitFor([] { return !SystemAppearance::shared().prefersDark(); }));
    EXPECT_EQ(WindowAppearance::shared().applicationAppearance(), Appearance::dark);
    EXPECT_EQ(ViewTestKit::pixel(&window, {5, 5}), QColor::fromRgb(0x121614));

    // Back to following the system, which now prefers light.
    ThemeStore::shared().setMode(ThemeStore::Mode::system);
    EXPECT_EQ(ViewTestKit::pixel(&window, {5, 5}), QColor::fromRgb(0xFAFBFA));
}

TEST_F(SystemAppearanceTest, OtherSettingsAreNotMistakenForTheScheme) {
    FakeAppearancePortal portal(2);
    follow(portal);
    QSignalSpy changes(&SystemAppearance::shared(), &SystemAppearance::prefersDarkChanged);
    // Other keys arrive through the same signal, some with a value that would read as dark.
    portal.announceSetting(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"), 1u);
    portal.announceSetting(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 1u);
    // The scheme itself, announced after them, proves the others were delivered and passed over.
    portal.setColorScheme(1);
    ASSERT_TRUE(ViewTestKit::waitFor([] { return SystemAppearance::shared().prefersDark(); }));
    EXPECT_EQ(changes.count(), 1);
}
