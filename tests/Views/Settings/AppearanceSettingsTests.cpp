/*
 * Checks the appearance tab against the shared ThemeStore in both directions: controls change the
 * store, and changes to the store move the controls. Whether something was saved is judged by the
 * presence of appearance.json, which tests delete between steps to see just the writes that
 * follow. The store is shared by the whole process, so it is restored and the app folder reset
 * before and after each test. The last test reads drawn pixels to check the dark colours.
 */
#include "DesignSystem/AccentChoice.h"
#include "DesignSystem/ChatTextSizeSteps.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"
#include "Views/Settings/AppearanceSettings.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/SegmentedControl.h"
#include "support/AppFolderFiles.h"
#include "support/ViewTestKit.h"

#include <QAbstractButton>
#include <QFile>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class AppearanceSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppFolderFiles::reset();
        ThemeStore::restoreDefaultsForTesting();
    }
    // Runs the steps of SetUp in reverse, so that the files are cleared after the last change to
    // the store.
    void TearDown() override {
        ThemeStore::restoreDefaultsForTesting();
        AppFolderFiles::reset();
    }
    static QString appearanceFile() { return AppFolderFiles::path(QStringLiteral("appearance.json")); }
    static bool written() { return QFile::exists(appearanceFile()); }
    // Deleting the file makes written() answer for the time since this call.
    static void forgetWrites() { QFile::remove(appearanceFile()); }
    static ThemeStore& theme() { return ThemeStore::shared(); }

    // Returns the index of the checked swatch, or -1 when there is none. A second checked swatch
    // records a failure.
    static int ringed(const AppearanceSettings& tab) {
        int index = -1;
        for (qsizetype i = 0; i < tab.swatches().size(); ++i)
            if (tab.swatches()[i]->isChecked()) {
                EXPECT_EQ(index, -1) << "two swatches ringed";
                index = int(i);
            }
        return index;
    }
};

} // namespace

TEST_F(AppearanceSettingsTest, WithoutAFileTheDefaultsShowAndNothingIsWritten) {
    AppearanceSettings tab(&theme());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    EXPECT_EQ(tab.modePicker()->labels(),
              (QStringList{QStringLiteral("System"), QStringLiteral("Light"), QStringLiteral("Dark")}));
    EXPECT_EQ(tab.modePicker()->current(), 0);
    EXPECT_EQ(ringed(tab), 0) << "emerald";
    ASSERT_EQ(tab.swatches().size(), 5);
    EXPECT_EQ(tab.swatches()[1]->toolTip(), QStringLiteral("Graphite"));
    // 13.5 shows at the stop drawn like it, and is not rewritten.
    EXPECT_EQ(tab.sizeSlider()->value(), ChatTextSizeSteps::indexOf(13.5));
    EXPECT_EQ(tab.preview()->font().pixelSize(), OrvikTheme::font(13.5).pixelSize());
    // The slider can stand only at its stops, so showing 13.5 must not push the stop's own size
    // back into the store.
    EXPECT_DOUBLE_EQ(theme().chatFontSize(), 13.5);
    EXPECT_FALSE(written());
}

TEST_F(AppearanceSettingsTest, EveryPressWritesAndTheControlsFollowTheStore) {
    AppearanceSettings tab(&theme());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));

    // Segments follow the labels System, Light, Dark, so index 2 is Dark.
    ViewTestKit::click(tab.modePicker()->segment(2));
    EXPECT_EQ(theme().mode(), ThemeStore::Mode::dark);
    EXPECT_TRUE(written());

    // The graphite swatch takes the ring; pressed again it rewrites the file and changes nothing.
    forgetWrites();
    ViewTestKit::click(tab.swatches()[1]);
    EXPECT_EQ(theme().accentChoice(), AccentChoice::graphite);
    EXPECT_EQ(ringed(tab), 1);
    EXPECT_TRUE(written());
    forgetWrites();
    // The choice does not change here, so the file can only come back if the press itself writes.
    ViewTestKit::click(tab.swatches()[1]);
    EXPECT_EQ(ringed(tab), 1);
    EXPECT_TRUE(written());

    // The slider ends at 12 and 18, and each stop it takes is stored and previewed at once.
    QSlider* slider = tab.sizeSlider();
    // Keys act on the focused slider: End and Home jump to the two ends, Right moves one stop.
    slider->setFocus();
    forgetWrites();
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_DOUBLE_EQ(theme().chatFontSize(), 18);
    EXPECT_EQ(tab.preview()->font().pixelSize(), 18);
    EXPECT_TRUE(written());
    QTest::keyClick(slider, Qt::Key_Home);
    EXPECT_DOUBLE_EQ(theme().chatFontSize(), 12);
    QTest::keyClick(slider, Qt::Key_Right);
    // One stop to the right of Home is index 1 of the size list.
    EXPECT_DOUBLE_EQ(theme().chatFontSize(), ChatTextSizeSteps::sizes()[1]);
    // Sizes are rounded for drawing. If this stop were drawn at 12 like the first, moving the
    // slider would change nothing on screen.
    EXPECT_NE(OrvikTheme::drawnPixelSize(theme().chatFontSize()), 12) << "each stop draws differently";

    // Changes made elsewhere show.
    forgetWrites();
    theme().setMode(ThemeStore::Mode::light);
    theme().setAccentChoice(AccentChoice::rose);
    theme().setChatFontSize(17);
    // The three setters above may have saved on their own account. Their file is removed so that a
    // new one could only come from the tab reacting to them.
    forgetWrites();
    EXPECT_EQ(tab.modePicker()->current(), 1);
    // Rose is the last of the five swatches.
    EXPECT_EQ(ringed(tab), 4);
    EXPECT_EQ(slider->value(), ChatTextSizeSteps::indexOf(17));
    // Runs reactions that are still queued, so that a late write would be caught too.
    QCoreApplication::processEvents();
    EXPECT_FALSE(written()) << "following the store writes nothing back";
}

TEST_F(AppearanceSettingsTest, InTheDarkAppearanceSwatchesAndTheRingTakeTheirDarkColours) {
    AppearanceSettings tab(&theme());
    // Forced before the tab is shown, so that it is already dark when first painted.
    WindowAppearance::forceAppearance(&tab, Appearance::dark);
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    const QList<AccentChoice>& choices = AccentChoices::allCases();
    // Swatches stand in the order of allCases(), which is what lets one index serve both lists.
    for (qsizetype i = 0; i < choices.size(); ++i) {
        QAbstractButton* swatch = tab.swatches()[i];
        const QPoint centre = swatch->rect().center();
        EXPECT_EQ(ViewTestKit::pixel(swatch, centre),
                  AccentChoices::color(choices[i]).resolve(Appearance::dark))
            << i;
    }
    // The ring's stroke: 3 outside the 22-wide face, 2 wide.
    QAbstractButton* current = tab.swatches()[0];
    // Half the face is 11, the gap 3, and 1 more reaches into the 2-wide stroke: 15 pixels right
    // of the centre.
    const QPoint onRing(current->rect().center().x() + 11 + 3 + 1, current->rect().center().y());
    EXPECT_EQ(ViewTestKit::pixel(current, onRing), OrvikTheme::textPrimary.resolve(Appearance::dark));
    // The same point on a swatch that is not chosen must show no ring.
    EXPECT_NE(ViewTestKit::pixel(tab.swatches()[1], onRing),
              OrvikTheme::textPrimary.resolve(Appearance::dark));
}
