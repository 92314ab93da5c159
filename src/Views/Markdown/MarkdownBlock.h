#pragma once

// One rendered block of a Markdown text, and the parser that flattens a document's top-level
// blocks into them: paragraphs, headings, code (tables included, as text), quotes, list items and
// rules. What lies deeper than one level (a list inside an item, anything but paragraphs inside a
// quote) is not shown.

#include "Views/Markdown/InlineText.h"

#include <QList>
#include <QString>
#include <optional>

struct MarkdownBlock {
    enum class Kind { Paragraph, Heading, Code, Quote, ListItem, Rule };

    // The block's position in one parse's output, from 0.
    int id = 0;
    Kind kind = Kind::Paragraph;
    // Paragraph, heading, quote and list item.
    InlineText text;
    // Heading: 1 to 6.
    int level = 0;
    // Code: the literal text (a table's text for a table).
    QString code;
    // Code: the fence's language; absent for an indented block and a table, possibly empty.
    std::optional<QString> language;
    // List item: "•", or the item's number and a full stop.
    QString marker;

    // Same kind and content; the id is not compared.
    bool sameContent(const MarkdownBlock& other) const {
        return kind == other.kind && level == other.level && text == other.text && code == other.code &&
               language == other.language && marker == other.marker;
    }
};

namespace MarkdownBlockParser {

// The blocks of a Markdown text in display order. Pure; parsing never fails.
QList<MarkdownBlock> parse(const QString& markdown);

// Where the part of a parse that text appended to its source may still change begins: a first
// source line (1-based) and the index of the first block from there in the output.
struct Tail {
    int line = 0;
    int firstBlock = 0;
};

// A parse with the place its changeable tail starts. Text appended to the source cannot change a
// top-level block that two others follow, so a text that only grows is parsed again from
// `tailStart` (a UTF-16 offset at a line start), the blocks before `tailFirstBlock` kept.
// Link reference definitions are the exception: they reach back, so a caller parses whole then.
struct Parse {
    QList<MarkdownBlock> blocks;
    qsizetype tailStart = 0;
    int tailFirstBlock = 0;
};
Parse parseWithTail(const QString& markdown);

// The text a table shows as: head cells joined by " | ", a rule of em dashes as long as the head
// line (at least 8), then one line per body row. Cells are given as plain text.
QString tableText(const QStringList& head, const QList<QStringList>& rows);

} // namespace MarkdownBlockParser
