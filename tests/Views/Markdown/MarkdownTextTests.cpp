#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"
#include "Views/Markdown/CodeBlockView.h"
#include "Views/Markdown/InlineMarkdown.h"
#include "Views/Markdown/MarkdownBlockViews.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/UrlRecorder.h"

#include <QDesktopServices>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace {

template <class T> T* viewAt(const MarkdownText& md, qsizetype index) {
    auto* view = qobject_cast<T*>(md.blockView(index));
    EXPECT_NE(view, nullptr) << "block " << index;
    return view;
}

// A point over the link to href in a text view, found by probing its area.
std::optional<QPoint> pointOnLink(const StyledTextView& view, const QString& href) {
    for (int y = 1; y < view.height(); y += 2)
        for (int x = 1; x < view.width(); x += 2)
            if (view.linkAt({x, y}) == href)
                return QPoint(x, y);
    return std::nullopt;
}

} // namespace

TEST(MarkdownText, ShowsOneViewPerBlockWithItsFonts) {
    MarkdownText md;
    md.resize(760, 100);
    md.setMarkdown("# Title\n\nBody *text*.\n\n> quoted\n\n1. one\n2. two\n\n---\n\n```python\nx = 1\n```");
    ASSERT_EQ(md.blocks().size(), 7);
    const MarkdownStyle& style = md.style();

    auto* heading = viewAt<InlineMarkdown>(md, 0);
    EXPECT_EQ(heading->text(), "Title");
    EXPECT_EQ(heading->textFont(), OrvikTheme::font(style.chatFontSize + 6, QFont::DemiBold));
    EXPECT_EQ(heading->textColor(), style.textPrimary);

    auto* body = viewAt<InlineMarkdown>(md, 1);
    EXPECT_EQ(body->textFont(), OrvikTheme::font(style.chatFontSize));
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
    EXPECT_EQ(md.heightForWidth(760), md.blockView(6)->geometry().bottom() + 1);

    md.setMarkdown("   \n\n");
    EXPECT_TRUE(md.blocks().isEmpty());
    EXPECT_EQ(md.heightForWidth(760), 0);
}

TEST(MarkdownText, NestedBlocksStandUnderTheirItemAndBesideTheirQuote) {
    MarkdownText md;
    md.resize(600, 100);
    md.setMarkdown("1. Install:\n\n   ```sh\n   make\n   ```\n   - sub\n2. Done\n\n"
                   "> Note:\n> - one\n> - two\n\n- [x] ticked\n- [ ] open");
    md.show();
    ASSERT_EQ(md.blocks().size(), 9);
    const MarkdownStyle& style = md.style();
    for (qsizetype i = 0; i < md.blocks().size(); ++i) {
        EXPECT_TRUE(md.blockView(i)->isVisible()) << i;
        EXPECT_GT(md.blockView(i)->height(), 0) << i;
    }

    // The code block and the sub-list start where their item's text starts.
    auto* install = viewAt<MarkdownListItemRow>(md, 0);
    const int textStart = install->x() + install->insets().left();
    EXPECT_EQ(install->x(), 0);
    EXPECT_GT(textStart, 0);
    auto* code = viewAt<CodeBlockView>(md, 1);
    EXPECT_EQ(code->x(), textStart);
    EXPECT_EQ(code->geometry().right(), install->geometry().right());
    EXPECT_EQ(viewAt<MarkdownListItemRow>(md, 2)->x(), textStart);
    EXPECT_EQ(viewAt<MarkdownListItemRow>(md, 3)->x(), 0);

    // The quote's bar runs beside everything it holds and nothing after it; its items are quoted.
    const QList<QRect> bars = md.quoteBars();
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars[0].x(), 0);
    EXPECT_EQ(bars[0].top(), md.blockView(4)->y());
    EXPECT_EQ(bars[0].bottom(), md.blockView(6)->geometry().bottom());
    for (qsizetype i : {4, 5, 6})
        EXPECT_GT(md.blockView(i)->x(), bars[0].right()) << i;
    EXPECT_EQ(viewAt<MarkdownListItemRow>(md, 5)->textColor(), style.textSecondary);

    // Task items draw their box, ticked or not; the text after the quote is not quoted.
    auto* ticked = viewAt<MarkdownListItemRow>(md, 7);
    EXPECT_EQ(ticked->checked(), std::optional<bool>(true));
    EXPECT_EQ(viewAt<MarkdownListItemRow>(md, 8)->checked(), std::optional<bool>(false));
    EXPECT_EQ(viewAt<MarkdownListItemRow>(md, 3)->checked(), std::nullopt);
    EXPECT_EQ(ticked->x(), 0);
    EXPECT_EQ(ticked->textColor(), style.textPrimary);
    EXPECT_GT(ticked->insets().left(), 0);

    // The whole is as tall as its blocks, the indented ones laid out at their narrower width.
    EXPECT_EQ(md.heightForWidth(600), md.blockView(8)->geometry().bottom() + 1);
    EXPECT_EQ(code->height(), code->heightForWidth(code->width()));
}

TEST(MarkdownText, StreamingKeepsTheViewsOfUnchangedBlocks) {
    MarkdownText md;
    md.resize(760, 100);
    md.setMarkdown("# Plan\n\nFirst paragraph.\n\nSecond par");
    ASSERT_EQ(md.blocks().size(), 3);
    QWidget* heading = md.blockView(0);
    QWidget* first = md.blockView(1);
    QWidget* second = md.blockView(2);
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
    code->copy();
    md.setMarkdown("# Plan\n\nFirst paragraph.\n\nSecond paragraph, longer now.\n\n```js\nlet a = 1\n```");
    EXPECT_EQ(md.blockView(3), code);
    EXPECT_EQ(code->code(), "let a = 1");
    EXPECT_TRUE(code->isCopied());
    EXPECT_EQ(md.blockView(0), heading);
    EXPECT_EQ(md.blockView(1), first);

    // A block that changes kind gets a new view; the ones before it stay.
    md.setMarkdown("# Plan\n\nFirst paragraph.\n\nSecond paragraph, longer now.\n---");
    ASSERT_EQ(md.blocks().size(), 3);
    EXPECT_EQ(md.blocks()[2].kind, MarkdownBlock::Kind::Heading);
    EXPECT_NE(md.blockView(2), second);
    EXPECT_EQ(md.blockView(1), first);
    EXPECT_EQ(md.blockView(0), heading);
}

TEST(MarkdownText, FollowsTheChatFontSizeWithoutParsing) {
    MarkdownText md;
    md.resize(500, 100);
    md.setMarkdown("Para\n\n```\ncode\n```");
    QWidget* para = md.blockView(0);
    // Code is 1 smaller than the chat text and never below 11.
    EXPECT_EQ(MarkdownStyle::codeFontSize(12), 11);
    EXPECT_EQ(MarkdownStyle::codeFontSize(13.5), 12.5);
    EXPECT_EQ(MarkdownStyle::codeFontSize(18), 17);
    const MarkdownStyle big = MarkdownStyle::resolve(&md, 18);
    const auto mono = OrvikTheme::Design::monospaced;
    EXPECT_EQ(big.codeBlock, OrvikTheme::font(17, QFont::Normal, mono));
    EXPECT_EQ(big.headingFont(1), OrvikTheme::font(24, QFont::DemiBold));
    EXPECT_EQ(big.headingFont(2), OrvikTheme::font(22, QFont::DemiBold));
    EXPECT_EQ(big.headingFont(5), OrvikTheme::font(20, QFont::DemiBold));
    EXPECT_NEAR(big.inlineLineSpacing(), 18 * 0.2475, 1e-9);

    // The store's new size re-lays the same views out.
    auto* code = qobject_cast<CodeBlockView*>(md.blockView(1));
    ASSERT_NE(code, nullptr);
    const int heightBefore = md.heightForWidth(500);
    ThemeStore::shared().setChatFontSize(18);
    EXPECT_EQ(md.blockView(0), para);
    EXPECT_EQ(md.blockView(1), code);
    EXPECT_EQ(qobject_cast<InlineMarkdown*>(para)->textFont(), OrvikTheme::font(18));
    EXPECT_EQ(code->codeText()->textFont(), OrvikTheme::font(17, QFont::Normal, mono));
    EXPECT_GT(md.heightForWidth(500), heightBefore);
    ThemeStore::restoreDefaultsForTesting();
    EXPECT_EQ(qobject_cast<InlineMarkdown*>(para)->textFont(), OrvikTheme::font(13.5));
}

TEST(MarkdownText, UnfollowableInlineNestingShowsTheRawText) {
    MarkdownText md;
    md.resize(760, 100);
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
    for (const char* scheme : {"http", "https", "mailto", "file", "javascript"})
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");

    MarkdownText md;
    md.resize(760, 100);
    md.setMarkdown("[safe](https://example.com/a) [script](javascript:alert(1)) [local](file:///etc/passwd) "
                   "[mail](mailto:a@example.com)");
    md.show();
    auto* text = viewAt<InlineMarkdown>(md, 0);
    ASSERT_EQ(text->formats().size(), 4);
    EXPECT_EQ(text->formats()[0].format.foreground().color(), md.style().accent);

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
    EXPECT_EQ(recorder.opened, (QList<QUrl>{QUrl("https://example.com/a"), QUrl("mailto:a@example.com")}));

    for (const char* scheme : {"http", "https", "mailto", "file", "javascript"})
        QDesktopServices::unsetUrlHandler(scheme);
}

TEST(MarkdownText, LinksFollowTheAccentAndTextFollowsTheAppearance) {
    QWidget window;
    auto* md = new MarkdownText(&window);
    md->resize(500, 100);
    md->setMarkdown("See [the docs](https://example.com) here.\n\n```\nx\n```");
    auto* text = qobject_cast<InlineMarkdown*>(md->blockView(0));
    ASSERT_NE(text, nullptr);
    const auto linkColor = [&] {
        return text->formats().at(0).format.foreground().color();
    };
    EXPECT_EQ(linkColor(), QColor::fromRgb(0x0E9F6E));

    ThemeStore::shared().setAccentChoice(AccentChoice::rose);
    EXPECT_EQ(md->blockView(0), text);
    EXPECT_EQ(linkColor(), QColor::fromRgb(0xC44D68));

    WindowAppearance::forceAppearance(&window, Appearance::dark);
    EXPECT_EQ(linkColor(), QColor::fromRgb(0xE87795));
    EXPECT_EQ(text->textColor(), QColor::fromRgb(0xE8ECEA));
    EXPECT_EQ(md->style().surfaceSecondary, QColor::fromRgb(0x232A26));

    WindowAppearance::forceAppearance(&window, std::nullopt);
    ThemeStore::restoreDefaultsForTesting();
    EXPECT_EQ(linkColor(), QColor::fromRgb(0x0E9F6E));
    EXPECT_EQ(text->textColor(), QColor::fromRgb(0x1A1E1C));
}

// A growing text is parsed again only from its last top-level block; at every length it must show
// what a parse of the whole text gives, also where a later line changes what came before.
TEST(MarkdownText, AGrowingTextShowsTheBlocksOfAWholeParseAtEveryLength) {
    const std::vector<std::pair<const char*, QString>> texts = {
        {"setext heading", QStringLiteral("Intro line\nTitle\n---\n\nAfter.\n===\n")},
        {"list interrupting a paragraph",
         QStringLiteral("Text\n- a\n- b\n\n2. not a list\n1. a list\n3. on")},
        {"loose list and lazy lines", QStringLiteral("1. one\n\n2. two\nlazy\n\n   indented\n\nout")},
        {"table from a paragraph", QStringLiteral("Before\n| a | b |\n| - | - |\n| 1 | 2 |\n\nafter")},
        {"fences", QStringLiteral("```py\nx = 1\n\n\ny\n```\n\n~~~\nopen to the end\n````\n")},
        {"quotes", QStringLiteral("> a\nlazy\n\n> b\n> - item\n\nc")},
        {"line ends", QStringLiteral("one\r\ntwo\r\n\r\nthree\rfour\r\r- x\r\n- y")},
        {"HTML and rules", QStringLiteral("<!--\nhidden\n-->\n\npara\n***\n<div>\nx\n</div>\n\nend")},
        {"reference defined last",
         QStringLiteral("See [the docs] and [x].\n\n[the docs]: https://example.org\n")},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        MarkdownText md;
        md.resize(700, 100);
        for (qsizetype length = 1; length <= text.size(); ++length) {
            const QString prefix = text.left(length);
            md.setMarkdown(prefix);
            const QList<MarkdownBlock> whole = MarkdownBlockParser::parse(prefix);
            ASSERT_EQ(md.blocks().size(), whole.size()) << "at " << length;
            for (qsizetype i = 0; i < whole.size(); ++i) {
                EXPECT_EQ(md.blocks()[i].id, whole[i].id);
                ASSERT_TRUE(md.blocks()[i].sameContent(whole[i])) << "block " << i << " at " << length;
            }
        }
    }
}
