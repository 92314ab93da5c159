/*
 * Parses Markdown with cmark-gfm and gives read access to the resulting tree. parse() keeps both
 * the source bytes and the root node; MarkdownNode is a light wrapper around a node pointer that
 * walks to children and siblings and reads their properties. A node's sourceRange() can be passed
 * to sourceText() of the same document to get back the Markdown it came from. Nodes borrow from
 * the tree, so they must not be used after their document is gone.
 */
#include "Views/Chat/MarkdownDocument.h"

#include <algorithm>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <cstring>
#include <mutex>

// The extensions' node types are exported by the extensions library but declared by no header.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
}

namespace {

cmark_syntax_extension* extension(const char* name) {
    static std::once_flag registered;
    // Registration must come before the lookup, which finds only registered extensions; call_once
    // keeps concurrent first calls from registering twice.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    return cmark_find_syntax_extension(name);
}

} // namespace

MarkdownNode::Kind MarkdownNode::kind() const {
    const cmark_node_type type = cmark_node_get_type(m_node);
    switch (type) {
    case CMARK_NODE_DOCUMENT:
        return Kind::Document;
    case CMARK_NODE_HEADING:
        return Kind::Heading;
    case CMARK_NODE_CODE_BLOCK:
        return Kind::CodeBlock;
    case CMARK_NODE_BLOCK_QUOTE:
        return Kind::BlockQuote;
    case CMARK_NODE_LIST:
        return cmark_node_get_list_type(m_node) == CMARK_ORDERED_LIST ? Kind::OrderedList
                                                                      : Kind::UnorderedList;
    case CMARK_NODE_ITEM: // task items too: the task-list extension keeps the item type
        return Kind::ListItem;
    case CMARK_NODE_THEMATIC_BREAK:
        return Kind::ThematicBreak;
    case CMARK_NODE_PARAGRAPH:
        return Kind::Paragraph;
    case CMARK_NODE_HTML_BLOCK:
        return Kind::HtmlBlock;
    default:
        break;
    }
    // The table types are variables that get their values when the extension is registered, not
    // constants, so they can't be case labels in the switch above.
    if (type == CMARK_NODE_TABLE)
        return Kind::Table;
    if (type == CMARK_NODE_TABLE_ROW)
        return Kind::TableRow;
    if (type == CMARK_NODE_TABLE_CELL)
        return Kind::TableCell;
    // The type value carries a block or inline flag, so one mask test covers text, emphasis, links
    // and other inline nodes.
    if ((type & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE)
        return Kind::Inline;
    return Kind::Other;
}

MarkdownNode MarkdownNode::firstChild() const {
    return MarkdownNode(cmark_node_first_child(m_node));
}

MarkdownNode MarkdownNode::next() const {
    return MarkdownNode(cmark_node_next(m_node));
}

int MarkdownNode::headingLevel() const {
    return cmark_node_get_heading_level(m_node);
}

QString MarkdownNode::codeText() const {
    return QString::fromUtf8(cmark_node_get_literal(m_node));
}

// Tells three cases apart: nullopt for an indented block, an empty string for a fence with no
// info, and otherwise the first word of the info.
std::optional<QString> MarkdownNode::codeLanguage() const {
    int length = 0, offset = 0;
    char fenceCharacter = 0;
    if (!cmark_node_get_fenced(m_node, &length, &offset, &fenceCharacter))
        return std::nullopt;
    const char* info = cmark_node_get_fence_info(m_node);
    if (!info)
        return QString();
    // The info string may carry more after its first word (`python title="x.py"`).
    const char* end = info;
    while (*end && *end != ' ' && *end != '\t')
        ++end;
    return QString::fromUtf8(info, end - info);
}

int MarkdownNode::listStart() const {
    return cmark_node_get_list_start(m_node);
}

bool MarkdownNode::isTableHead() const {
    return cmark_gfm_extensions_get_table_row_is_header(m_node) != 0;
}

MarkdownNode::SourceRange MarkdownNode::sourceRange() const {
    return {cmark_node_get_start_line(m_node), cmark_node_get_start_column(m_node),
            cmark_node_get_end_line(m_node), cmark_node_get_end_column(m_node)};
}

void MarkdownDocument::NodeFree::operator()(cmark_node* node) const {
    // Freeing the root frees all its descendants too, so this must run on the root only.
    cmark_node_free(node);
}

MarkdownDocument MarkdownDocument::parse(const QByteArray& utf8) {
    MarkdownDocument document;
    document.m_source = utf8;
    // Smart punctuation rewrites quotes, dashes and ellipses in the tree's text, so node text can
    // differ from what was typed; the kept source has the original characters.
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_SMART);
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
        // An extension that can't be found is skipped, and its syntax is then parsed as plain
        // Markdown.
        if (cmark_syntax_extension* ext = extension(name))
            cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, utf8.constData(), static_cast<size_t>(utf8.size()));
    // The finished tree belongs to the document and outlives the parser, which is freed
    // separately.
    document.m_root.reset(cmark_parser_finish(parser));
    cmark_parser_free(parser);
    return document;
}

QString MarkdownDocument::sourceText(const MarkdownNode::SourceRange& range) const {
    // Line starts as the parser counts lines: a line ends at "\n", "\r\n" or a lone "\r".
    const char* data = m_source.constData();
    const qsizetype size = m_source.size();
    // Scans from the start of the source on each call and returns the byte offset where a 1-based
    // line begins, or the source size when there are fewer lines.
    auto lineStart = [&](int line) -> qsizetype {
        qsizetype pos = 0;
        for (int current = 1; current < line && pos < size; ++current) {
            while (pos < size && data[pos] != '\n' && data[pos] != '\r')
                ++pos;
            if (pos < size && data[pos] == '\r' && pos + 1 < size && data[pos + 1] == '\n')
                ++pos;
            if (pos < size)
                ++pos;
        }
        return pos;
    };
    if (range.startLine < 1 || range.endLine < range.startLine)
        return QString();
    // Columns are 1-based byte positions, so the cut is made on the bytes before decoding. The end
    // column is inclusive, which makes it the exclusive offset as it stands. In "ab\ncd", the
    // range 2:1 to 2:2 starts at 3 + 0 and ends at 3 + 2, giving "cd". Both ends are held to the
    // source size.
    const qsizetype begin = std::min(size, lineStart(range.startLine) + std::max(0, range.startColumn - 1));
    const qsizetype end = std::min(size, lineStart(range.endLine) + std::max(0, range.endColumn));
    if (end <= begin)
        return QString();
    return QString::fromUtf8(data + begin, end - begin);
}
