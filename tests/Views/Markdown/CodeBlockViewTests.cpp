#include "Views/Markdown/CodeBlockView.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/Markdown/StyledTextView.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

TEST(CodeBlockView, LabelIsTheLanguageOrCode) {
    const struct {
        std::optional<QString> language;
        QString label;
    } cases[] = {
        {std::nullopt, "code"},
        {QString(), "code"},
        {QString("python"), "python"},
        {QString("PYTHON"), "PYTHON"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CodeBlockView::label(c.language), c.label);

    // Through the parser: an indented block, a bare fence, a table, an info string with more.
    MarkdownText md;
    md.resize(600, 100);
    md.setMarkdown("    indented\n\n```\nbare\n```\n\n| a |\n|---|\n| b |\n\n```Swift title=\"x\"\nlet\n```");
    ASSERT_EQ(md.blocks().size(), 4);
    const QStringList expected{"code", "code", "code", "Swift"};
    for (qsizetype i = 0; i < 4; ++i)
        EXPECT_EQ(qobject_cast<CodeBlockView*>(md.blockView(i))->labelText(), expected[i]);
}

TEST(CodeBlockView, ALongLanguageLabelEndsBeforeCopyWithItsWholeTextAsTooltip) {
    CodeBlockView view;
    const QString language =
        QStringLiteral("a-language-name-long-enough-to-run-past-the-copy-button-") + QString(40, 'x');
    view.setCode(QStringLiteral("x = 1"), language);
    view.show();
    view.resize(320, view.heightForWidth(320));
    QLabel* label = view.languageLabel();
    EXPECT_EQ(view.labelText(), language);
    EXPECT_LT(label->geometry().right(), view.copyButton()->geometry().left()) << "no overlap";
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
    EXPECT_EQ(label->toolTip(), language);

    // Wide enough: the whole label, no tooltip.
    view.resize(1400, view.heightForWidth(1400));
    EXPECT_EQ(label->text(), language);
    EXPECT_TRUE(label->toolTip().isEmpty());
}

TEST(CodeBlockView, CopyPutsExactlyTheCodeOnTheClipboardAndConfirmsFor1400ms) {
    MarkdownText md;
    md.resize(600, 100);
    md.setMarkdown("| Name | Value |\n|---|---|\n| `x` | **1** |");
    md.show();
    auto* block = qobject_cast<CodeBlockView*>(md.blockView(0));
    ASSERT_NE(block, nullptr);
    const QString tableText = "Name | Value\n" + QString(12, QChar(0x2014)) + "\nx | 1";
    ASSERT_EQ(block->code(), tableText);

    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText("something else");
    EXPECT_EQ(block->copyButton()->text(), "Copy");
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(block->copyButton(), Qt::LeftButton);
    EXPECT_EQ(clipboard->text(), tableText);
    EXPECT_TRUE(block->isCopied());
    EXPECT_EQ(block->copyButton()->text(), "Copied");

    QTRY_VERIFY_WITH_TIMEOUT(!block->isCopied(), 5000);
    EXPECT_GE(clock.elapsed(), 1390);
    EXPECT_EQ(block->copyButton()->text(), "Copy");
    EXPECT_EQ(clipboard->text(), tableText);
}

TEST(CodeBlockView, LongLinesScrollInsteadOfWrapping) {
    CodeBlockView block;
    block.setCode("short\n" + QString(400, 'x'), QString("txt"));
    const int narrow = block.heightForWidth(200);
    EXPECT_EQ(block.heightForWidth(900), narrow);
    block.resize(200, narrow);
    EXPECT_GT(block.codeText()->width(), 200);
    EXPECT_TRUE(block.codeText()->isSelectable());

    // An empty block keeps its padded code area under the header.
    CodeBlockView empty;
    empty.setCode(QString(), std::nullopt);
    EXPECT_GT(empty.codeText()->sizeHint().height(), 24);
}

TEST(CodeBlockView, CodeTextIsSelectableAndCopiesTheSelection) {
    CodeBlockView block;
    block.setCode("alpha beta\ngamma", QString("txt"));
    block.resize(400, block.heightForWidth(400));
    block.show();
    StyledTextView* text = block.codeText();
    const int y = 12 + 4; // inside the first line, below the padding
    QTest::mousePress(text, Qt::LeftButton, {}, QPoint(12, y));
    QTest::mouseMove(text, QPoint(text->width() - 2, y));
    QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(text->width() - 2, y));
    EXPECT_EQ(text->selectedText(), "alpha beta");
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "alpha beta");
}
