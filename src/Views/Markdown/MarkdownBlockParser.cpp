#include "Services/TextCharacters.h"
#include "Views/Markdown/MarkdownBlock.h"

#include <algorithm>

namespace {

bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

// Leading empty lines and the final line break go; spaces and tabs stay.
QString trimLineBreaks(const QString& code) {
    qsizetype begin = 0, end = code.size();
    while (begin < end && isLineBreak(code.at(begin)))
        ++begin;
    while (end > begin && isLineBreak(code.at(end - 1)))
        --end;
    return code.mid(begin, end - begin);
}

QStringList rowCells(MarkdownNode row) {
    QStringList cells;
    for (MarkdownNode cell = row.firstChild(); cell; cell = cell.next()) {
        if (cell.kind() == MarkdownNode::Kind::TableCell)
            cells.append(plainText(cell));
    }
    return cells;
}

class Flattener {
public:
    explicit Flattener(const MarkdownDocument& document) : m_document(document) {}

    // `tail`, when given, learns where the second-to-last top-level node starts: its first line and
    // first block. The text's last line may be incomplete and may still join the node before the
    // last, so both are parsed again; the ones before them are final.
    QList<MarkdownBlock> run(MarkdownBlockParser::Tail* tail = nullptr) {
        MarkdownBlockParser::Tail previous{1, 0};
        MarkdownBlockParser::Tail last{1, 0};
        for (MarkdownNode child = m_document.root().firstChild(); child; child = child.next()) {
            MarkdownBlockParser::Tail here{child.sourceRange().startLine, int(m_blocks.size())};
            // A table is made of the end of a paragraph and its range starts late: it counts as
            // starting where the node before it does.
            if (child.kind() == MarkdownNode::Kind::Table)
                here = last;
            previous = last;
            last = here;
            visit(child);
        }
        if (tail)
            *tail = previous;
        return std::move(m_blocks);
    }

private:
    MarkdownBlock& append(MarkdownBlock::Kind kind) {
        MarkdownBlock& block = m_blocks.emplace_back();
        block.id = m_nextID++;
        block.kind = kind;
        block.containers = m_containers;
        return block;
    }

    // Paragraphs from `child` on, joined by line feeds, as one text; returns the first child that
    // is not a paragraph.
    MarkdownNode joinParagraphs(MarkdownNode child, InlineText& out) {
        bool first = true;
        for (; child && child.kind() == MarkdownNode::Kind::Paragraph; child = child.next()) {
            if (!first)
                out.text += QLatin1Char('\n');
            out.append(InlineText::fromInlines(m_document, child));
            first = false;
        }
        return child;
    }

    // A quote: each run of its paragraphs is one quote block, everything else is visited inside
    // it. A quote with nothing in it still shows its bar.
    void visitQuote(MarkdownNode quote) {
        MarkdownBlock::Container container;
        container.kind = MarkdownBlock::Container::Kind::Quote;
        container.serial = m_nextQuote++;
        m_containers.append(container);
        const qsizetype before = m_blocks.size();
        for (MarkdownNode child = quote.firstChild(); child;) {
            if (child.kind() == MarkdownNode::Kind::Paragraph) {
                InlineText text;
                child = joinParagraphs(child, text);
                append(MarkdownBlock::Kind::Quote).text = std::move(text);
                continue;
            }
            visit(child);
            child = child.next();
        }
        if (m_blocks.size() == before)
            append(MarkdownBlock::Kind::Quote);
        m_containers.removeLast();
    }

    // A list item: its leading paragraphs are the item's text; what follows them (code, lists,
    // quotes, later paragraphs) stands indented under that text.
    void visitItem(MarkdownNode item, const QString& marker) {
        MarkdownBlock& block = append(MarkdownBlock::Kind::ListItem);
        block.marker = marker;
        InlineText text;
        MarkdownNode rest = joinParagraphs(item.firstChild(), text);
        block.text = std::move(text);
        if (item.isTaskItem())
            block.checked = item.isTaskChecked();
        MarkdownBlock::Container container;
        container.marker = marker;
        container.task = item.isTaskItem();
        m_containers.append(container);
        for (; rest; rest = rest.next())
            visit(rest);
        m_containers.removeLast();
    }

    void visit(MarkdownNode node) {
        using Kind = MarkdownNode::Kind;
        switch (node.kind()) {
        case Kind::Heading: {
            MarkdownBlock& block = append(MarkdownBlock::Kind::Heading);
            block.text = InlineText::fromInlines(m_document, node);
            block.level = node.headingLevel();
            return;
        }
        case Kind::CodeBlock: {
            MarkdownBlock& block = append(MarkdownBlock::Kind::Code);
            block.code = trimLineBreaks(node.codeText());
            block.language = node.codeLanguage();
            return;
        }
        case Kind::BlockQuote:
            visitQuote(node);
            return;
        case Kind::UnorderedList:
            for (MarkdownNode item = node.firstChild(); item; item = item.next())
                visitItem(item, QStringLiteral("\u2022"));
            return;
        case Kind::OrderedList: {
            // Only the first number counts; the marker always ends in a full stop.
            qint64 number = node.listStart();
            for (MarkdownNode item = node.firstChild(); item; item = item.next(), ++number)
                visitItem(item, QString::number(number) + QLatin1Char('.'));
            return;
        }
        case Kind::ThematicBreak:
            append(MarkdownBlock::Kind::Rule);
            return;
        case Kind::Paragraph:
            append(MarkdownBlock::Kind::Paragraph).text = InlineText::fromInlines(m_document, node);
            return;
        case Kind::Table: {
            QStringList head;
            QList<QStringList> rows;
            for (MarkdownNode row = node.firstChild(); row; row = row.next()) {
                if (row.kind() != Kind::TableRow)
                    continue;
                if (row.isTableHead())
                    head = rowCells(row);
                else
                    rows.append(rowCells(row));
            }
            append(MarkdownBlock::Kind::Code).code = MarkdownBlockParser::tableText(head, rows);
            return;
        }
        default:
            // Containers the renderer does not know show their children; an HTML block has none.
            for (MarkdownNode child = node.firstChild(); child; child = child.next())
                visit(child);
            return;
        }
    }

    const MarkdownDocument& m_document;
    QList<MarkdownBlock> m_blocks;
    QList<MarkdownBlock::Container> m_containers;
    int m_nextID = 0;
    int m_nextQuote = 0;
};

} // namespace

namespace MarkdownBlockParser {

QList<MarkdownBlock> parse(const QString& markdown) {
    const MarkdownDocument document = MarkdownDocument::parse(markdown.toUtf8());
    return Flattener(document).run();
}

Parse parseWithTail(const QString& markdown) {
    const MarkdownDocument document = MarkdownDocument::parse(markdown.toUtf8());
    Tail last;
    Parse out;
    out.blocks = Flattener(document).run(&last);
    out.tailFirstBlock = last.firstBlock;
    // The offset of the tail's first line, counting line ends as CommonMark does (LF, CR LF, CR).
    int line = 1;
    qsizetype at = 0;
    while (line < last.line && at < markdown.size()) {
        const QChar c = markdown.at(at++);
        if (c == u'\r' && at < markdown.size() && markdown.at(at) == u'\n')
            ++at;
        if (c == u'\r' || c == u'\n')
            ++line;
    }
    out.tailStart = last.line > 1 ? at : 0;
    return out;
}

QString tableText(const QStringList& head, const QList<QStringList>& rows) {
    const QString separator = QStringLiteral(" | ");
    const QString headLine = head.join(separator);
    QString text = headLine;
    text += QLatin1Char('\n');
    text += QString(std::max<qsizetype>(8, TextCharacters::count(headLine)), QChar(0x2014));
    for (const QStringList& row : rows) {
        text += QLatin1Char('\n');
        text += row.join(separator);
    }
    return text;
}

} // namespace MarkdownBlockParser
