#include "DesignSystem/OrvikStyle.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/WindowAppearance.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <gtest/gtest.h>

TEST(OrvikStyle, ScrollBarsAreThinWithoutArrowsAndTheThumbShowsTheVisibleShare) {
    ASSERT_NE(qobject_cast<OrvikStyle*>(QApplication::style()), nullptr);
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 300);
    bar.setPageStep(100);
    bar.resize(bar.sizeHint().width(), 400);
    EXPECT_EQ(bar.sizeHint().width(), OrvikStyle::scrollBarExtent);
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.orientation = Qt::Vertical;
    option.minimum = 0;
    option.maximum = 300;
    option.pageStep = 100;
    option.sliderPosition = 0;
    option.rect = QRect(0, 0, 8, 400);
    QStyle* style = QApplication::style();
    EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine).isEmpty());
    EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubLine).isEmpty());
    // A quarter of the content is visible: the thumb is a quarter of the track, at its top, then at its end.
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider),
              QRect(0, 0, 8, 100));
    option.sliderPosition = 300;
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider),
              QRect(0, 300, 8, 100));
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubPage),
              QRect(0, 0, 8, 300));
    // A very long content keeps a thumb that can be grabbed.
    option.maximum = 1000000;
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider).height(), 24);
}

TEST(OrvikStyle, ListsAndSelectionsTakeTheAccentInEveryWindow) {
    // A window made after the theme (a combo box's list is one) selects in the accent, not Qt's blue.
    QComboBox combo;
    combo.addItems({"One", "Two"});
    combo.show();
    combo.showPopup();
    QWidget* popup = combo.view()->window();
    ASSERT_NE(popup, &combo);
    EXPECT_EQ(popup->palette().color(QPalette::Active, QPalette::Highlight),
              OrvikTheme::accent().resolve(WindowAppearance::appearanceOf(&combo)));
    combo.hidePopup();
}

TEST(OrvikStyle, MessageBoxesHaveRoomAndMarkTheirDestructiveButton) {
    QMessageBox box;
    box.setText("Delete \u201CA very long model name that makes a long title\u201D?");
    QAbstractButton* remove = box.addButton("Delete", QMessageBox::DestructiveRole);
    QAbstractButton* cancel = box.addButton(QMessageBox::Cancel);
    box.ensurePolished();
    EXPECT_GE(box.sizeHint().width(), OrvikStyle::messageBoxMinimumWidth);
    const QColor fill =
        OrvikTheme::fillForWhiteText(OrvikTheme::danger.resolve(OrvikTheme::appearanceOf(&box)));
    EXPECT_EQ(remove->palette().color(QPalette::Active, QPalette::Button), fill);
    EXPECT_EQ(remove->palette().color(QPalette::Active, QPalette::ButtonText), QColor(Qt::white));
    EXPECT_GE(OrvikTheme::contrastRatio(fill, Qt::white), OrvikTheme::minimumTextContrast);
    EXPECT_NE(cancel->palette().color(QPalette::Active, QPalette::Button), fill)
        << "only the destructive one";
}
