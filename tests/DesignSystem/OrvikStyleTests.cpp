#include "DesignSystem/OrvikStyle.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/WindowAppearance.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionComboBox>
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
    const QColor accent = OrvikTheme::accent().resolve(WindowAppearance::appearanceOf(&combo));
    EXPECT_EQ(popup->palette().color(QPalette::Active, QPalette::Highlight), accent);
    // And the entries are drawn with it: the chosen entry's row, away from its text, is the accent.
    QAbstractItemView* list = combo.view();
    const QModelIndex second = list->model()->index(1, 0);
    list->setCurrentIndex(second);
    const QRect row = list->visualRect(second);
    EXPECT_GE(row.height(), QFontMetrics(list->font()).height() + 8) << "entries have room";
    const QImage drawn = list->viewport()->grab().toImage();
    EXPECT_EQ(drawn.pixelColor(row.right() - 2, row.center().y()).rgb(), accent.rgb());
    combo.hidePopup();
}

TEST(OrvikStyle, AComboBoxShowsItsLongestEntryWholeAndCutsWithAnEllipsisWhenNarrower) {
    QComboBox combo;
    combo.setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo.addItems({QStringLiteral("Choose\u2026"), QStringLiteral("A much longer model name-4bit")});
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.rect = QRect(QPoint(), combo.sizeHint());
    const QRect field = QApplication::style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                              QStyle::SC_ComboBoxEditField, &combo);
    // The label is drawn 1 px in from each side of the field.
    EXPECT_GE(field.width() - 2, combo.fontMetrics().horizontalAdvance(combo.itemText(1)));

    // Narrower than its text: the label ends in "…", never mid-glyph.
    combo.setCurrentIndex(1);
    combo.setFixedWidth(combo.sizeHint().width() / 2);
    combo.show();
    QImage cut(combo.size(), QImage::Format_ARGB32_Premultiplied);
    cut.fill(Qt::transparent);
    combo.render(&cut);
    option.initFrom(&combo);
    option.rect = combo.rect();
    const QRect narrow = QApplication::style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                               QStyle::SC_ComboBoxEditField, &combo);
    const QString expected =
        combo.fontMetrics().elidedText(combo.itemText(1), Qt::ElideRight, narrow.width() - 2);
    EXPECT_TRUE(expected.endsWith(QChar(0x2026)));
    // Drawn with the elided text, the box matches the box painted by the style.
    QComboBox elided;
    elided.addItem(expected);
    elided.setFixedWidth(combo.width());
    elided.show();
    QImage whole(elided.size(), QImage::Format_ARGB32_Premultiplied);
    whole.fill(Qt::transparent);
    elided.render(&whole);
    EXPECT_TRUE(cut == whole);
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
