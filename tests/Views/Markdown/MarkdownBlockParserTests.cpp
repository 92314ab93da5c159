#include "Views/Markdown/MarkdownBlock.h"

#include <gtest/gtest.h>

namespace {

QString describeKind(const MarkdownBlock& b);

// One line per block: its containers ("> " a quote, "_ " under a list item's text), kind, payload;
// "C" is code with no language, "C()" an empty one, "[ ]" and "[x]" a task item's box.
QString describe(const MarkdownBlock& b) {
    QString prefix;
    for (const MarkdownBlock::Container& c : b.containers)
        prefix += c.kind == MarkdownBlock::Container::Kind::Quote ? "> " : "_ ";
    return prefix + describeKind(b);
}

QString describeKind(const MarkdownBlock& b) {
    switch (b.kind) {
    case MarkdownBlock::Kind::Paragraph:
        return "P " + b.text.text;
    case MarkdownBlock::Kind::Heading:
        return QString("H%1 ").arg(b.level) + b.text.text;
    case MarkdownBlock::Kind::Code:
        return (b.language ? "C(" + *b.language + ") " : QString("C ")) + b.code;
    case MarkdownBlock::Kind::Quote:
        return "Q " + b.text.text;
    case MarkdownBlock::Kind::ListItem:
        return "L " + (b.checked ? QString(*b.checked ? "[x]" : "[ ]") : b.marker) + " " + b.text.text;
    case MarkdownBlock::Kind::Rule:
        return "R";
    }
    return "?";
}

QStringList describeAll(const QString& markdown) {
    QStringList out;
    const QList<MarkdownBlock> blocks = MarkdownBlockParser::parse(markdown);
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].id, i) << "ids run from 0 in output order";
        out.append(describe(blocks[i]));
    }
    return out;
}

} // namespace

TEST(MarkdownBlockParser, FlattensTopLevelBlocks) {
    const QString dashes8 = QString(8, QChar(0x2014));
    const struct {
        const char* name;
        QString markdown;
        QStringList blocks;
    } cases[] = {
        {"empty", "", {}},
        {"white space only", "  \n\t\n   \n", {}},
        {"heading then paragraph", "# Title\n\nBody text.", {"H1 Title", "P Body text."}},
        {"setext headings", "One\n===\n\nTwo\n---", {"H1 One", "H2 Two"}},
        {"all heading levels", "### c\n###### f", {"H3 c", "H6 f"}},
        {"ordered list numbers from its start", "3. a\n7. b", {"L 3. a", "L 4. b"}},
        {"ordered list from zero", "0. a\n1. b", {"L 0. a", "L 1. b"}},
        {"parenthesis delimiter shows a full stop", "1) a\n2) b", {"L 1. a", "L 2. b"}},
        {"hyphen bullets", "- a\n- b", {"L \u2022 a", "L \u2022 b"}},
        {"asterisk bullets", "* a", {"L \u2022 a"}},
        {"plus bullets", "+ a", {"L \u2022 a"}},
        {"item with two paragraphs", "- one\n\n  two", {"L \u2022 one\ntwo"}},
        {"quote of two paragraphs", "> first\n>\n> second", {"> Q first\nsecond"}},
        {"fenced code keeps indentation, loses outer empty lines",
         "```python\n\n\n    x = 1\n  y\n\n```",
         {"C(python)     x = 1\n  y"}},
        {"first line of spaces stops the trimming", "```\n   \nx\n```", {"C()    \nx"}},
        {"fence language is the first word of the info string",
         "```python title=\"x.py\"\nx\n```",
         {"C(python) x"}},
        {"capitals kept in the language", "~~~ Rust\nfn\n~~~", {"C(Rust) fn"}},
        {"indented code has no language", "    indented\n    more", {"C indented\nmore"}},
        {"unclosed fence runs to the end", "text\n\n```js\nlet a\nlet b", {"P text", "C(js) let a\nlet b"}},
        {"short table head gets eight dashes",
         "| a | b |\n|---|---|\n| 1 | 2 |",
         {"C a | b\n" + dashes8 + "\n1 | 2"}},
        {"long table head gets one dash per character",
         "| Name | Value |\n|:--|--:|\n| `x` | **y** |\n| z |  |",
         {"C Name | Value\n" + QString(12, QChar(0x2014)) + "\nx | y\nz | "}},
        {"thematic breaks", "***\n\n---\n\n___", {"R", "R", "R"}},
        {"html block yields nothing", "<div>\n<b>x</b>\n</div>\n\nafter", {"P after"}},
        {"inline html stays in its paragraph", "a <b>bold</b> c", {"P a <b>bold</b> c"}},
        {"ids count list items one each",
         "p1\n\n- a\n- b\n- c\n\np2",
         {"P p1", "L \u2022 a", "L \u2022 b", "L \u2022 c", "P p2"}},
        {"smart punctuation", "\"quoted\" -- it's...", {"P \u201Cquoted\u201D \u2013 it\u2019s\u2026"}},
        {"bare address stays text", "see www.example.com", {"P see www.example.com"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeAll(c.markdown), c.blocks) << c.name;
}

TEST(MarkdownBlockParser, KeepsNestedBlocksUnderTheirItemsAndQuotes) {
    const QString dashes8 = QString(8, QChar(0x2014));
    const struct {
        const char* name;
        QString markdown;
        QStringList blocks;
    } cases[] = {
        {"code block in a numbered item",
         "1. Install:\n\n   ```sh\n   make\n   ```\n2. Run",
         {"L 1. Install:", "_ C(sh) make", "L 2. Run"}},
        {"sub-lists",
         "- a\n  - b\n    - c\n- d",
         {"L \u2022 a", "_ L \u2022 b", "_ _ L \u2022 c", "L \u2022 d"}},
        {"numbered sub-list", "1. a\n   1. b\n   2. c", {"L 1. a", "_ L 1. b", "_ L 2. c"}},
        {"paragraph after a sub-list", "- a\n  - b\n\n  after", {"L \u2022 a", "_ L \u2022 b", "_ P after"}},
        {"item that opens with code", "- ```\n  x\n  ```", {"L \u2022 ", "_ C() x"}},
        {"quote and table in an item",
         "- tip\n\n  > careful\n\n  | a |\n  |---|\n  | 1 |",
         {"L \u2022 tip", "_ > Q careful", "_ C a\n" + dashes8 + "\n1"}},
        {"list in a quote", "> Note:\n> - x\n> - y", {"> Q Note:", "> L \u2022 x", "> L \u2022 y"}},
        {"quote holding only a list", "> - a\n> - b", {"> L \u2022 a", "> L \u2022 b"}},
        {"quote in a quote", "> outer\n>\n> > inner", {"> Q outer", "> > Q inner"}},
        {"paragraphs around code in a quote",
         "> a\n>\n> ```\n> x\n> ```\n>\n> b",
         {"> Q a", "> C() x", "> Q b"}},
        {"heading and rule in a quote", "> # H\n> ***", {"> H1 H", "> R"}},
        {"an empty quote keeps its bar", ">", {"> Q "}},
        {"task items show their box",
         "- [ ] open\n- [x] done\n  - [X] sub\n- plain",
         {"L [ ] open", "L [x] done", "_ L [x] sub", "L \u2022 plain"}},
        {"task items in a quote", "> - [x] done\n> - [ ] open", {"> L [x] done", "> L [ ] open"}},
        {"task items two quotes deep, marked text after the box",
         "> > - [X] *shipped* today",
         {"> > L [x] shipped today"}},
        {"a task list opening a numbered item",
         "1. - [x] first\n   - [ ] second",
         {"L 1. ", "_ L [x] first", "_ L [ ] second"}},
        {"a task item in a quote in an item",
         "- note\n\n  > - [ ] check",
         {"L \u2022 note", "_ > L [ ] check"}},
        {"no box without a space after it, or with another letter, or alone on its line",
         "> - [x]done\n> - [y] maybe\n> - [x]\n> - [ ]\n>   next",
         {"> L \u2022 [x]done", "> L \u2022 [y] maybe", "> L \u2022 [x]", "> L \u2022 [ ]\nnext"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeAll(c.markdown), c.blocks) << c.name;

    // Each quote has its own serial, so two quotes in a row draw two bars.
    const QList<MarkdownBlock> twoQuotes = MarkdownBlockParser::parse("> a\n\npara\n\n> b\n>\n> > c");
    ASSERT_EQ(twoQuotes.size(), 4);
    EXPECT_EQ(twoQuotes[0].containers[0].serial, 0);
    EXPECT_EQ(twoQuotes[2].containers[0].serial, 1);
    EXPECT_EQ(twoQuotes[3].containers[0].serial, 1);
    EXPECT_EQ(twoQuotes[3].containers[1].serial, 2);
}

TEST(MarkdownBlockParser, TableTextCountsCharactersAsSeen) {
    // Three family emoji are three characters, not eighteen code units.
    const QString family = QString::fromUtf16(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");
    EXPECT_EQ(MarkdownBlockParser::tableText({family + family + family, "abcdefgh"}, {}),
              family + family + family + " | abcdefgh\n" + QString(14, QChar(0x2014)));
    EXPECT_EQ(MarkdownBlockParser::tableText({"a"}, {{"1", "2"}, {}}),
              "a\n" + QString(8, QChar(0x2014)) + "\n1 | 2\n");
}
