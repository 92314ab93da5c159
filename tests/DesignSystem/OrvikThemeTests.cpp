/*
 * Pins the theme's colour tokens, accent table and fonts to literal values, then checks how they
 * behave when the store or a window's appearance changes. The plain tests walk tables of expected
 * values and compare colours as hex text, so a failure prints something readable. The fixture
 * tests change the process-wide ThemeStore, whose changes reach windows through WindowAppearance
 * and its `changed` signal, and put the defaults back afterwards. Repaints are waited for rather
 * than checked at once, because they arrive through the event loop.
 */
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"
#include "support/ViewTestKit.h"

#include <QFontInfo>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// Both values are written as 0xRRGGBB with no alpha byte; the QRgb overload of hex() fills it in.
struct ColorRow {
    const char* name;
    DynamicColor color;
    QRgb light;
    QRgb dark;
};

// Alpha is part of the text, so a translucent colour does not match an opaque one with the same
// red, green and blue.
QString hex(QColor c) {
    return c.name(QColor::HexArgb).toUpper();
}

// fromRgb ignores the alpha byte and uses 255, so 0x121614 becomes "#FF121614" and can be compared
// with a resolved token. A bare literal is an int and picks this overload, since int to QRgb is a
// built-in conversion while QColor would need its constructor.
QString hex(QRgb rgb) {
    return QColor::fromRgb(rgb).name(QColor::HexArgb).toUpper();
}

// The paint count shows whether a change really reached a window; the size gives it an area to
// paint.
class PaintCounter : public QWidget {
public:
    PaintCounter() { resize(30, 20); }
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

class OrvikThemeTest : public ::testing::Test {
protected:
    // The store outlives the test, so an accent or mode left behind would change what the next
    // test reads.
    void TearDown() override { ThemeStore::restoreDefaultsForTesting(); }
};

} // namespace

TEST(OrvikThemeTokens, TenDynamicColoursInBothAppearances) {
    const ColorRow rows[] = {
        {"background", OrvikTheme::background, 0xFAFBFA, 0x121614},
        {"surface", OrvikTheme::surface, 0xFFFFFF, 0x1A201C},
        {"surfaceSecondary", OrvikTheme::surfaceSecondary, 0xF2F5F3, 0x232A26},
        {"textPrimary", OrvikTheme::textPrimary, 0x1A1E1C, 0xE8ECEA},
        {"textSecondary", OrvikTheme::textSecondary, 0x6B7472, 0x9BA6A2},
        {"textTertiary", OrvikTheme::textTertiary, 0x9EA8A5, 0x6A7572},
        {"border", OrvikTheme::border, 0xE4E9E6, 0x2A322D},
        {"success", OrvikTheme::success, 0x2FA36B, 0x37B57C},
        {"warning", OrvikTheme::warning, 0xD9822B, 0xE09244},
        {"danger", OrvikTheme::danger, 0xD64545, 0xE25D5D},
    };
    for (const ColorRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hex(row.color.resolve(Appearance::light)), hex(row.light));
        EXPECT_EQ(hex(row.color.resolve(Appearance::dark)), hex(row.dark));
        EXPECT_EQ(row.color.resolve(Appearance::dark).alpha(), 255);
    }
}

TEST(OrvikThemeTokens, AccentTableInCaseOrder) {
    struct AccentRow {
        AccentChoice choice;
        const char* raw;
        QRgb light, dark, subtleLight, subtleDark;
    };
    const AccentRow rows[] = {
        {AccentChoice::emerald, "emerald", 0x0E9F6E, 0x17C787, 0xE7F6F0, 0x163026},
        {AccentChoice::graphite, "graphite", 0x4A5450, 0x8B9995, 0xEDF0EF, 0x272D2A},
        {AccentChoice::sky, "sky", 0x0E86C4, 0x3FB2EC, 0xE5F3FA, 0x142934},
        {AccentChoice::amber, "amber", 0xC47A0E, 0xE8A33D, 0xFAF1E2, 0x33270F},
        {AccentChoice::rose, "rose", 0xC44D68, 0xE87795, 0xFAE9ED, 0x341A21},
    };
    // Fatal, because the loop indexes allCases() by row number and would run past the end of a
    // shorter list.
    ASSERT_EQ(AccentChoices::allCases().size(), qsizetype(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const AccentRow& row = rows[i];
        SCOPED_TRACE(row.raw);
        // Position counts too: two accents swapped in allCases() fail here even when their colours
        // are right.
        EXPECT_EQ(AccentChoices::allCases()[qsizetype(i)], row.choice);
        EXPECT_EQ(AccentChoices::rawValue(row.choice), QLatin1String(row.raw));
        EXPECT_EQ(AccentChoices::fromRawValue(QString::fromLatin1(row.raw)), row.choice);
        EXPECT_EQ(hex(AccentChoices::color(row.choice).resolve(Appearance::light)), hex(row.light));
        EXPECT_EQ(hex(AccentChoices::color(row.choice).resolve(Appearance::dark)), hex(row.dark));
        EXPECT_EQ(hex(AccentChoices::subtleColor(row.choice).resolve(Appearance::light)),
                  hex(row.subtleLight));
        EXPECT_EQ(hex(AccentChoices::subtleColor(row.choice).resolve(Appearance::dark)), hex(row.subtleDark));
    }
    // The lookup is exact: one capital letter makes the name unknown, and the answer is nullopt,
    // not a default accent.
    EXPECT_EQ(AccentChoices::fromRawValue(u"Emerald"), std::nullopt);
    EXPECT_EQ(AccentChoices::fromRawValue(u""), std::nullopt);
}

TEST(OrvikThemeTokens, FixedColoursAreOneValue) {
    EXPECT_EQ(hex(OrvikTheme::Syntax::comment()), hex(0x8A948F));
    EXPECT_EQ(hex(OrvikTheme::Syntax::keyword()), hex(0x0E86C4));
    EXPECT_EQ(hex(OrvikTheme::Syntax::number()), hex(0xC47A0E));
    EXPECT_EQ(hex(OrvikTheme::Syntax::string()), hex(0x2FA36B));
    // Compared as a QColor because the alpha matters: black at 15 of 255, about 6 % opaque, which
    // hex() of a literal could not express.
    EXPECT_EQ(OrvikTheme::shadowColor(), QColor(0, 0, 0, 15));
}

TEST(OrvikThemeTokens, TypeScaleInPixels) {
    struct FontRow {
        const char* name;
        QFont font;
        int pixels;
        int weight;
        bool monospaced;
    };
    const FontRow rows[] = {
        // Whole pixels: fractional sizes are rounded half up.
        {"title", OrvikTheme::title(), 20, QFont::DemiBold, false},
        {"body", OrvikTheme::body(), 14, QFont::Normal, false},
        {"bodyEmphasis", OrvikTheme::bodyEmphasis(), 14, QFont::Medium, false},
        {"caption", OrvikTheme::caption(), 11, QFont::Normal, false},
        {"code", OrvikTheme::code(), 13, QFont::Normal, true},
    };
    for (const FontRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.font.weight(), row.weight);
        EXPECT_EQ(row.font.pixelSize(), row.pixels);
        // QFont holds what was asked for, QFontInfo what the platform matched; checking both
        // catches a font that was requested correctly but replaced.
        EXPECT_EQ(QFontInfo(row.font).pixelSize(), row.pixels);
        EXPECT_EQ(row.font.families().constFirst(),
                  row.monospaced ? OrvikTheme::monospacedFamily() : OrvikTheme::textFamily());
        EXPECT_EQ(QFontInfo(row.font).fixedPitch(), row.monospaced);
    }
    EXPECT_EQ(OrvikTheme::font(17.5).pixelSize(), 18);
    EXPECT_EQ(OrvikTheme::font(12).pixelSize(), 12);
}

TEST(OrvikThemeTokens, ThePinnedFamilyHasTheWeightsTheScaleAsksFor) {
    // Without real 500 and 600 faces the medium and semibold fonts would be faked or fall back.
    for (int weight : {QFont::Normal, QFont::Medium, QFont::DemiBold}) {
        // A missing face would show here, as QFontInfo reports the weight of the face used in its
        // place.
        QFont f = OrvikTheme::font(14, QFont::Weight(weight));
        EXPECT_EQ(QFontInfo(f).family(), OrvikTheme::textFamily());
        EXPECT_EQ(QFontInfo(f).weight(), weight);
    }
}

TEST(OrvikThemeTokens, EmojiFallsBackAfterTheResolvedFamily) {
    const QStringList families = OrvikTheme::body().families();
    // Fatal, since both positions are read below.
    ASSERT_EQ(families.size(), 2);
    // The first entry has to be a concrete family, not the generic alias.
    EXPECT_NE(families[0], QStringLiteral("Sans Serif"));
    EXPECT_EQ(families[1], QStringLiteral("Noto Color Emoji"));
}

TEST_F(OrvikThemeTest, AccentFollowsTheStoreOnEveryRead) {
    // Emerald is expected here because the store is at its defaults when the test begins.
    const DynamicColor before = OrvikTheme::accent();
    EXPECT_EQ(before, AccentChoices::color(AccentChoice::emerald));
    ThemeStore::shared().setAccentChoice(AccentChoice::rose);
    EXPECT_EQ(hex(OrvikTheme::accent().resolve(Appearance::light)), hex(0xC44D68));
    EXPECT_EQ(hex(OrvikTheme::accentSubtle().resolve(Appearance::dark)), hex(0x341A21));
    // A value read before keeps what it was made of.
    EXPECT_EQ(before, AccentChoices::color(AccentChoice::emerald));
}

TEST_F(OrvikThemeTest, AWindowForcedDarkResolvesDarkInALightApplication) {
    // A fixed mode keeps the test independent of the scheme the desktop prefers.
    ThemeStore::shared().setMode(ThemeStore::Mode::light);
    QWidget lightWindow;
    QWidget darkWindow;
    auto* child = new QWidget(&darkWindow);
    WindowAppearance::forceAppearance(&darkWindow, Appearance::dark);
    EXPECT_EQ(OrvikTheme::appearanceOf(&lightWindow), Appearance::light);
    // The child was never forced itself; it takes its appearance from the window it sits in.
    EXPECT_EQ(hex(OrvikTheme::background.resolve(child)), hex(0x121614));
    EXPECT_EQ(hex(OrvikTheme::background.resolve(&lightWindow)), hex(0xFAFBFA));
    EXPECT_EQ(darkWindow.palette().color(QPalette::Window), QColor::fromRgb(0x121614));

    // A popup opened from the dark window is dark too.
    QWidget popup(&darkWindow, Qt::Popup);
    EXPECT_EQ(OrvikTheme::appearanceOf(&popup), Appearance::dark);

    // And the reverse: a window forced light in a dark application.
    ThemeStore::shared().setMode(ThemeStore::Mode::dark);
    WindowAppearance::forceAppearance(&lightWindow, Appearance::light);
    EXPECT_EQ(hex(OrvikTheme::textPrimary.resolve(&lightWindow)), hex(0x1A1E1C));
    // nullopt lifts the force, so the window and its child go back to the application's
    // appearance, which is dark by now.
    WindowAppearance::forceAppearance(&darkWindow, std::nullopt);
    EXPECT_EQ(OrvikTheme::appearanceOf(child), Appearance::dark);
    // A window made after the mode change starts out in the current appearance, with no signal
    // needed.
    QWidget following;
    EXPECT_EQ(OrvikTheme::appearanceOf(&following), Appearance::dark);
}

TEST_F(OrvikThemeTest, AccentChangeRestylesOncePerChangeAndASameValueSetDoesNotRedraw) {
    PaintCounter window;
    ASSERT_TRUE(ViewTestKit::showAndWait(&window));
    // Attached after the window is up, so the count starts with the accent change below.
    QSignalSpy changes(&WindowAppearance::shared(), &WindowAppearance::changed);
    ThemeStore::shared().setAccentChoice(AccentChoice::rose);
    EXPECT_EQ(changes.count(), 1);
    int paints = window.paints;
    // The signal is counted straight after the set, but the paint event comes later and has to be
    // waited for.
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return window.paints > paints; }));

    paints = window.paints;
    ThemeStore::shared().setAccentChoice(AccentChoice::rose);
    EXPECT_EQ(changes.count(), 1);
    // Runs the event loop for 50 ms so that a repaint queued by the second set would be counted
    // before the comparison.
    QTest::qWait(50);
    EXPECT_EQ(window.paints, paints);
    // The dark palette is asked for by name, so this holds whichever appearance the application is
    // in: rose resolves to 0xE87795 in dark.
    EXPECT_EQ(WindowAppearance::palette(Appearance::dark).color(QPalette::Highlight),
              QColor::fromRgb(0xE87795));
}
