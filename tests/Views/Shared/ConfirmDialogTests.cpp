#include "Views/Shared/ConfirmDialog.h"
#include "Views/Shared/StyledButton.h"
#include "support/ViewTestKit.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace {

struct Asked {
    Asked() {
        window.resize(500, 300);
        EXPECT_TRUE(ViewTestKit::showAndWait(&window));
        box = ConfirmDialog::askDestructive(&window, QStringLiteral("Delete <b>Qwen3</b>?"),
                                            QStringLiteral("Delete and reclaim 1.2 GB"),
                                            [this] { ++confirmed; });
        EXPECT_TRUE(ViewTestKit::waitFor([&] { return box->isVisible(); }));
    }
    QWidget window;
    QPointer<QMessageBox> box;
    int confirmed = 0;
};

} // namespace

TEST(ConfirmDialog, AStrayReturnOrEscapeKeepsWhatItWouldDelete) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        Asked asked;
        QTest::keyClick(asked.box, key);
        EXPECT_TRUE(ViewTestKit::waitFor([&] { return asked.box.isNull(); })) << "closed and deleted";
        EXPECT_EQ(asked.confirmed, 0) << key;
    }
}

TEST(ConfirmDialog, OnlyTheConfirmingButtonConfirmsOnce) {
    Asked asked;
    QAbstractButton* confirm = ConfirmDialog::confirmButton(asked.box);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), QStringLiteral("Delete and reclaim 1.2 GB"));
    auto* styled = qobject_cast<StyledButton*>(confirm);
    ASSERT_NE(styled, nullptr);
    EXPECT_EQ(styled->style(), StyledButton::Style::destructive);
    ViewTestKit::click(confirm);
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return asked.box.isNull(); }));
    EXPECT_EQ(asked.confirmed, 1);
}

TEST(ConfirmDialog, TheQuestionIsShownAsWrittenOnTopOfItsWindow) {
    Asked asked;
    EXPECT_EQ(asked.box->textFormat(), Qt::PlainText);
    EXPECT_EQ(asked.box->text(), QStringLiteral("Delete <b>Qwen3</b>?"));
    EXPECT_EQ(asked.box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(asked.box->parentWidget(), &asked.window);
    EXPECT_GE(asked.box->width(), 340) << "room for the question";
    // Cancel has the focus and is the default; both answers stand at one height.
    QAbstractButton* cancel = asked.box->button(QMessageBox::Cancel);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(asked.box->focusWidget(), cancel);
    EXPECT_EQ(asked.box->defaultButton(), cancel);
    EXPECT_TRUE(cancel->icon().isNull());
    EXPECT_EQ(ConfirmDialog::confirmButton(asked.box)->height(), cancel->height());
}
