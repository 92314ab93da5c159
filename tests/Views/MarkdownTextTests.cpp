/*
 * Feeds Markdown source to a MarkdownText widget and checks the block list and the view built for
 * each block. Most tests set a width first, call setMarkdown, then fetch views by block index
 * through viewAt and read their text, fonts, formats or geometry. Streaming is imitated by calling
 * setMarkdown repeatedly with longer text and comparing view pointers, which shows whether a view
 * was reused or rebuilt. The link test sends real mouse events and catches opened URLs with
 * handlers registered in QDesktopServices, which are process-wide and must be removed again.
 */
#include "Views/Chat/CodeBlockView.h"
#include "Views/Chat/InlineMarkdown.h"
#include "Views/Chat/MarkdownBlockViews.h"
#include "Views/Chat/MarkdownText.h"
#include "Views/UrlRecorder.h"

#include <QDesktopServices>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// QFont reports a pixel size of -1 when it was sized in points, so points are then converted
// through the screen's DPI. At 96 dpi, 13.5 pt gives 13.5 * 96 / 72 = 18 pixels.
double pixelSize(const QFont& font) {
    return font.pixelSize() > 0
               ? font.pixelSize()
               : font.pointSizeF() * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 72.0;
}

// A missing view or one of another type records a failure naming the block and returns null.
// ASSERT cannot be used here because the function returns a value.
template <class T> T* viewAt(const MarkdownText& md, qsizetype index) {
    auto* view = qobject_cast<T*>(md.blockView(index));
    EXPECT_NE(view, nullptr) << "block " << index;
    return view;
}

// A point over the link to href in a text view, found by probing its area.
std::optional<QPoint> pointOnLink(const StyledTextView& view, const QString& href) {
    // Sampling every second pixel still hits any link area at least two pixels wide and high, at a
    // quarter of the calls.
    for (int y = 1; y < view.height(); y += 2)
        for (int x = 1; x < view.width(); x += 2)
            if (view.linkAt({x, y}) == href)
                return QPoint(x, y);
    // Callers assert on the result before they dereference it.
    return std::nullopt;
}

} // namespace

TEST(MarkdownText, ShowsOneViewPerBlockWithItsFonts) {
    MarkdownText md;
    md.resize(760, 100);
    // Seven blocks come out, because the two list items count separately: heading 0, paragraph 1,
    // quote 2, items 3 and 4, rule 5, code 6.
    md.setMarkdown("# Title\n\nBody *text*.\n\n> quoted\n\n1. one\n2. two\n\n---\n\n```python\nx = 1\n```");
    ASSERT_EQ(md.blocks().size(), 7);
    const MarkdownStyle& style = md.style();

    auto* heading = viewAt<InlineMarkdown>(md, 0);
    EXPECT_EQ(heading->text(), "Title");
    EXPECT_DOUBLE_EQ(pixelSize(heading->textFont()), style.chatFontSize + 6);
    EXPECT_EQ(heading->textFont().weight(), QFont::DemiBold);
    EXPECT_EQ(heading->textColor(), style.textPrimary);

    auto* body = viewAt<InlineMarkdown>(md, 1);
    EXPECT_DOUBLE_EQ(pixelSize(body->textFont()), style.chatFontSize);
    // Plain text carries no format range, so the single range belongs to the italic word.
    ASSERT_EQ(body->formats().size(), 1);
    EXPECT_TRUE(body->formats()[0].format.fontItalic());

    auto* quote = viewAt<MarkdownQuoteRow>(md, 2);
    EXPECT_EQ(quote->textView()->textColor(), style.textSecondary);
    EXPECT_EQ(viewAt<MarkdownListItemRow>(md, 3)->marker(), "1.");
    EXPECT_EQ(viewAt<MarkdownListItemRow>(md, 4)->marker(), "2.");
    EXPECT_NE(viewAt<MarkdownRuleView>(md, 5), nullptr);
    EXPECT_EQ(viewAt<CodeBlockView>(md, 6)->labelText(), "python");

    // Blocks stand 8 apart, top to bottom, and the whole is as tall as they are.
    for (qsizetype i = 1; i < md.blocks().size(); ++i)
        EXPECT_EQ(md.blockView(i)->y(),
                  md.blockView(i - 1)->geometry().bottom() + 1 + MarkdownText::kBlockSpacing);
    // QRect::bottom() is y + height - 1, hence the + 1 here and in the spacing check. There is no
    // spacing after the last block.
    EXPECT_EQ(md.heightForWidth(760), md.blockView(6)->geometry().bottom() + 1);

    // Source made only of blanks yields no blocks, and the earlier seven must be gone from the
    // height as well.
    md.setMarkdown("   \n\n");
    EXPECT_TRUE(md.blocks().isEmpty());
    EXPECT_EQ(md.heightForWidth(760), 0);
}

TEST(MarkdownText, StreamingKeepsTheViewsOfUnchangedBlocks) {
    MarkdownText md;
    md.resize(760, 100);
    md.setMarkdown("# Plan\n\nFirst paragraph.\n\nSecond par");
    ASSERT_EQ(md.blocks().size(), 3);
    QWidget* heading = md.blockView(0);
    QWidget* first = md.blockView(1);
    QWidget* second = md.blockView(2);
    // The layout counters are read before the next setMarkdown, so equal counts afterwards prove
    // that these views were not laid out again, even to the same size.
    const int headingPasses = viewAt<InlineMarkdown>(md, 0)->layoutPasses();
    const int firstPasses = viewAt<InlineMarkdown>(md, 1)->layoutPasses();
    const QRect firstGeometry = first->geometry();

    // A piece that grows the last paragraph updates that view in place and lays out nothing else.
    md.setMarkdown("# Plan\n\nFirst paragraph.\n\nSecond paragraph, longer now.");
    EXPECT_EQ(md.blockView(0), heading);
    EXPECT_EQ(md.blockView(1), first);
    EXPECT_EQ(md.blockView(2), second);
    EXPECT_EQ(viewAt<InlineMarkdown>(md, 2)->text(), "Second paragraph, longer now.");
    EXPECT_EQ(viewAt<InlineMarkdown>(md, 0)->layoutPasses(), headingPasses);
    EXPECT_EQ(viewAt<InlineMarkdown>(md, 1)->layoutPasses(), firstPasses);
    EXPECT_EQ(first->geometry(), firstGeometry);

    // A fence that opens adds a code block; a growing code block keeps its view and its state.
    md.setMarkdown("# Plan\n\nFirst paragraph.\n\nSecond paragraph, longer now.\n\n```js\nlet a");
    ASSERT_EQ(md.blocks().size(), 4);
    auto* code = viewAt<CodeBlockView>(md, 3);
    // Copying leaves a mark on the view itself. A rebuilt view would start without it, so
    // isCopied() below checks that the state survived along with the pointer.
    code->copy();
    md.setMarkdown("# Plan\n\nFirst paragraph.\n\nSecond paragraph, longer now.\n\n```js\nlet a = 1\n```");
    EXPECT_EQ(md.blockView(3), code);
    // The closing fence ends the block and does not become part of the code.
    EXPECT_EQ(code->code(), "let a = 1");
    EXPECT_TRUE(code->isCopied());
    EXPECT_EQ(md.blockView(0), heading);
    EXPECT_EQ(md.blockView(1), first);

    // A block that changes kind gets a new view; the ones before it stay.
    md.setMarkdown("# Plan\n\nFirst paragraph.\n\nSecond paragraph, longer now.\n---");
    // With no blank line before it, --- underlines the paragraph and turns it into a heading,
    // where the first test's --- was a rule. The code block is gone too, so four blocks become
    // three.
    ASSERT_EQ(md.blocks().size(), 3);
    EXPECT_EQ(md.blocks()[2].kind, MarkdownBlock::Kind::Heading);
    EXPECT_NE(md.blockView(2), second);
    EXPECT_EQ(md.blockView(1), first);
    EXPECT_EQ(md.blockView(0), heading);
}

TEST(MarkdownText, FontSizeChangesRelayOutWithoutParsing) {
    MarkdownText md;
    md.resize(500, 100);
    md.setMarkdown("Para\n\n```\ncode\n```");
    QWidget* para = md.blockView(0);
    const MarkdownStyle big = MarkdownStyle::resolve(&md, 18);
    // Code is drawn one pixel smaller than the chat text: 18 gives 17, 13.5 gives 12.5 and 12
    // gives 11.
    EXPECT_DOUBLE_EQ(pixelSize(big.codeBlock), 17);
    EXPECT_DOUBLE_EQ(pixelSize(MarkdownStyle::resolve(&md, 13.5).codeBlock), 12.5);
    EXPECT_DOUBLE_EQ(pixelSize(MarkdownStyle::resolve(&md, 12).codeBlock), 11);
    // Headings add 6 at level 1, 4 at level 2 and 2 at level 5, so a chat size of 18 gives 24, 22
    // and 20.
    EXPECT_DOUBLE_EQ(pixelSize(big.headingFont(1)), 24);
    EXPECT_DOUBLE_EQ(pixelSize(big.headingFont(2)), 22);
    EXPECT_DOUBLE_EQ(pixelSize(big.headingFont(5)), 20);
    EXPECT_NEAR(big.inlineLineSpacing(), 18 * 0.2475, 1e-9);
    md.restyle();
    // The same pointer after restyle() means the style was applied to the existing view.
    EXPECT_EQ(md.blockView(0), para);
}

TEST(MarkdownText, UnfollowableInlineNestingShowsTheRawText) {
    MarkdownText md;
    md.resize(760, 100);
    // The 150 underscores on each side ask for deeper emphasis than is followed, so the block
    // falls back to its source, all 301 characters, in the plain body style. The first block shows
    // that ordinary escapes in the same document are still resolved.
    const QString deep = QString(150, '_') + "x" + QString(150, '_');
    md.setMarkdown("\\*kept\\* literal\n\n" + deep);
    ASSERT_EQ(md.blocks().size(), 2);
    auto* escaped = viewAt<InlineMarkdown>(md, 0);
    EXPECT_EQ(escaped->text(), "*kept* literal");
    EXPECT_TRUE(escaped->formats().isEmpty());
    auto* raw = viewAt<InlineMarkdown>(md, 1);
    EXPECT_EQ(raw->text(), deep);
    EXPECT_TRUE(raw->formats().isEmpty());
    EXPECT_EQ(raw->textFont(), md.style().body);
    EXPECT_EQ(raw->textColor(), md.style().textPrimary);
}

TEST(MarkdownText, LinksOpenOnClickOnlyForWebAndMail) {
    UrlRecorder recorder;
    // Handlers are set for the refused schemes as well. If a refused link were opened after all,
    // the recorder would see it and the desktop would not.
    for (const char* scheme : {"http", "https", "mailto", "file", "javascript"})
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");

    MarkdownText md;
    md.resize(760, 100);
    md.setMarkdown("[safe](https://example.com/a) [script](javascript:alert(1)) [local](file:///etc/passwd) "
                   "[mail](mailto:a@example.com)");
    md.show();
    auto* text = viewAt<InlineMarkdown>(md, 0);
    // One format range per link; the spaces between them have none.
    ASSERT_EQ(text->formats().size(), 4);
    EXPECT_EQ(text->formats()[0].format.foreground().color(), md.style().accent);

    // The refused links are still reported by linkAt, so finding a point proves that the click
    // lands on the link and that the empty record is not just a missed click.
    for (const QString& href : {QString("javascript:alert(1)"), QString("file:///etc/passwd")}) {
        const auto point = pointOnLink(*text, href);
        ASSERT_TRUE(point) << href.toStdString();
        QTest::mouseClick(text, Qt::LeftButton, {}, *point);
    }
    EXPECT_TRUE(recorder.opened.isEmpty());

    // Hovering opens nothing; a click does.
    const auto safe = pointOnLink(*text, "https://example.com/a");
    ASSERT_TRUE(safe);
    QTest::mouseMove(text, *safe);
    EXPECT_TRUE(recorder.opened.isEmpty());
    QTest::mouseClick(text, Qt::LeftButton, {}, *safe);
    const auto mail = pointOnLink(*text, "mailto:a@example.com");
    ASSERT_TRUE(mail);
    QTest::mouseClick(text, Qt::LeftButton, {}, *mail);
    // Comparing the whole list also checks the order and that each click opened its link once.
    EXPECT_EQ(recorder.opened, (QList<QUrl>{QUrl("https://example.com/a"), QUrl("mailto:a@example.com")}));

    // The recorder is a local object, so the handlers must be dropped before it is destroyed at
    // the end of the test.
    for (const char* scheme : {"http", "https", "mailto", "file", "javascript"})
        QDesktopServices::unsetUrlHandler(scheme);
}
