#pragma once

// One rendered block of a Markdown text, and the parser that flattens a document's block tree into
// them: paragraphs, headings, code (tables included, as text), quotes, list items and rules. A
// block nested in list items or quotes carries the chain of its containers, so it is drawn
// indented under its item or beside its quote's bar; nothing of the text is dropped from view.

#include "Views/Markdown/InlineText.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <optional>

struct MarkdownBlock {
    enum class Kind { Paragraph, Heading, Code, Quote, ListItem, Rule };

    // A list item or a quote that holds a block. An item indents what it holds by its marker's
    // column; a quote by its bar, which runs beside every block that shares its serial.
    struct Container {
        enum class Kind { Item, Quote };
        Kind kind = Kind::Item;
        // Item: its marker, and whether it is a task item (a box in place of the marker).
        QString marker;
        bool task = false;
        // Quote: its number in one parse's output, from 0.
        int serial = 0;
        bool operator==(const Container&) const = default;
    };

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
    // List item: whether its task box is ticked; absent for an item that is not a task.
    std::optional<bool> checked;
    // The items and quotes that hold the block, outermost first; empty at the top level.
    QList<Container> containers;

    bool isQuoted() const {
        return std::any_of(containers.begin(), containers.end(),
                           [](const Container& c) { return c.kind == Container::Kind::Quote; });
    }

    // Same kind and content; the id is not compared.
    bool sameContent(const MarkdownBlock& other) const {
        return kind == other.kind && level == other.level && text == other.text && code == other.code &&
               language == other.language && marker == other.marker && checked == other.checked &&
               containers == other.containers;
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
