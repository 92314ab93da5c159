#include "Views/Shared/AutoGrowTextEdit.h"
#include "support/ViewTestKit.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A field of four lines at most in a window of its own, shown.
struct Shown {
    Shown() {
        window.resize(300, 400);
        field = new AutoGrowTextEdit(4, &window);
        field->setFixedWidth(280);
        EXPECT_TRUE(ViewTestKit::showAndWait(&window));
        field->setFocus();
    }
    QWidget window;
    AutoGrowTextEdit* field;
};

} // namespace

TEST(AutoGrowTextEdit, ReturnSubmitsAndTheModifiedReturnsBreakTheLine) {
    struct Case {
        const char* what;
        Qt::KeyboardModifiers modifiers;
        bool submitsOnReturn;
        bool submits;
    };
    const Case cases[] = {
        {"Return", Qt::NoModifier, true, true},
        {"Ctrl+Return", Qt::ControlModifier, true, true},
        {"Shift+Return", Qt::ShiftModifier, true, false},
        {"Alt+Return", Qt::AltModifier, true, false},
        {"Return in a field that takes it as a line break", Qt::NoModifier, false, false},
        {"Shift+Return in such a field", Qt::ShiftModifier, false, false},
    };
    for (const Case& c : cases) {
        Shown shown;
        shown.field->setSubmitsOnReturn(c.submitsOnReturn);
        QSignalSpy submitted(shown.field, &AutoGrowTextEdit::submitted);
        QTest::keyClicks(shown.field, QStringLiteral("ab"));
        QTest::keyClick(shown.field, Qt::Key_Return, c.modifiers);
        QTest::keyClicks(shown.field, QStringLiteral("c"));
        EXPECT_EQ(submitted.count(), c.submits ? 1 : 0) << c.what;
        // A line break is a plain "\n", never the separator Shift+Return inserts by default.
        EXPECT_EQ(shown.field->toPlainText(), c.submits ? QStringLiteral("abc") : QStringLiteral("ab\nc"))
            << c.what;
    }
}

TEST(AutoGrowTextEdit, TheEnterKeyOfTheKeypadActsAsReturn) {
    Shown shown;
    QSignalSpy submitted(shown.field, &AutoGrowTextEdit::submitted);
    QTest::keyClick(shown.field, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(submitted.count(), 1);
    EXPECT_TRUE(shown.field->toPlainText().isEmpty());
}

TEST(AutoGrowTextEdit, AReturnThatEndsACompositionBelongsToTheInputMethod) {
    Shown shown;
    QSignalSpy submitted(shown.field, &AutoGrowTextEdit::submitted);
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QApplication::sendEvent(shown.field, &composing);
    ASSERT_TRUE(shown.field->isComposing());
    QTest::keyClick(shown.field, Qt::Key_Return);
    EXPECT_EQ(submitted.count(), 0);
    EXPECT_FALSE(shown.field->toPlainText().contains(u'\n'));

    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("你"));
    QApplication::sendEvent(shown.field, &committed);
    EXPECT_FALSE(shown.field->isComposing());
    EXPECT_EQ(shown.field->toPlainText(), QStringLiteral("你"));
    QTest::keyClick(shown.field, Qt::Key_Return);
    EXPECT_EQ(submitted.count(), 1) << "the next Return is the user's again";
}

TEST(AutoGrowTextEdit, GrowsALineAtATimeUpToItsMaximumAndThenScrolls) {
    Shown shown;
    AutoGrowTextEdit* field = shown.field;
    // Appending to an empty field fills its first line, so it starts with one.
    field->setPlainText(QStringLiteral("line"));
    QCoreApplication::processEvents();
    const int one = field->height();
    EXPECT_EQ(field->visibleLines(), 1);
    EXPECT_EQ(field->minimumSizeHint().height(), one);

    QList<int> heights{one};
    for (int lines = 2; lines <= 6; ++lines) {
        field->appendPlainText(QStringLiteral("line"));
        QCoreApplication::processEvents();
        heights.append(field->height());
        EXPECT_EQ(field->visibleLines(), std::min(lines, 4)) << lines;
    }
    const int step = heights[1] - heights[0];
    EXPECT_GT(step, 0);
    EXPECT_EQ(heights[2] - heights[1], step) << "every line adds the same height";
    EXPECT_EQ(heights[3] - heights[2], step);
    EXPECT_EQ(heights[4], heights[3]) << "four lines at most";
    EXPECT_EQ(heights[5], heights[3]);
    EXPECT_GT(field->verticalScrollBar()->maximum(), 0) << "beyond the maximum the text scrolls";

    field->clear();
    QCoreApplication::processEvents();
    EXPECT_EQ(field->height(), one) << "shrinks back with its text";
}

TEST(AutoGrowTextEdit, AWrappedLineCountsAsALineOfItsOwn) {
    Shown shown;
    shown.field->setPlainText(QStringLiteral("word ").repeated(60));
    QCoreApplication::processEvents();
    EXPECT_GT(shown.field->visibleLines(), 1);
    EXPECT_FALSE(shown.field->toPlainText().contains(u'\n'));
}

TEST(AutoGrowTextEdit, AMinimumHeightCentresOneLineAndStopsMattering) {
    Shown shown;
    AutoGrowTextEdit* field = shown.field;
    const int natural = field->height();
    field->setMinimumFieldHeight(natural + 20);
    EXPECT_EQ(field->height(), natural + 20);
    EXPECT_EQ(field->minimumSizeHint().height(), natural + 20);
    // The room above and below the line is shared.
    EXPECT_EQ(field->viewport()->geometry().top() - field->contentsRect().top(), 10);

    field->setPlainText(QStringLiteral("1\n2\n3\n4"));
    QCoreApplication::processEvents();
    EXPECT_GT(field->height(), natural + 20) << "four lines are taller than the minimum";
    EXPECT_EQ(field->viewport()->geometry().top(), field->contentsRect().top());
}

TEST(AutoGrowTextEdit, ALargerFontMakesALargerField) {
    Shown shown;
    const int before = shown.field->height();
    QFont larger = shown.field->font();
    larger.setPixelSize(40);
    shown.field->setFont(larger);
    EXPECT_GT(shown.field->height(), before);
}
