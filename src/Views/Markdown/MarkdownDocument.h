#pragma once

// A thin layer over cmark-gfm's C API: a parsed document owning its node tree, and a node handle
// that answers the few questions the renderer asks (kind, children, heading level, code, lists,
// table rows, source position).

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

struct cmark_node;

class MarkdownNode {
public:
    enum class Kind {
        Document,
        Heading,
        CodeBlock,
        BlockQuote,
        UnorderedList,
        OrderedList,
        ListItem,
        ThematicBreak,
        Paragraph,
        Table,
        TableRow,
        TableCell,
        HtmlBlock,
        Inline,
        Other,
    };

    MarkdownNode() = default;
    explicit MarkdownNode(cmark_node* node) : m_node(node) {}

    explicit operator bool() const { return m_node != nullptr; }
    cmark_node* raw() const { return m_node; }

    Kind kind() const;
    MarkdownNode firstChild() const;
    MarkdownNode next() const;

    // 1 to 6 for a heading.
    int headingLevel() const;
    // The literal content of a code block, line breaks included.
    QString codeText() const;
    // The first word of a fenced block's info string (possibly empty); absent for an indented block.
    std::optional<QString> codeLanguage() const;
    // The number of an ordered list's first item in the source.
    int listStart() const;
    // Whether a list item begins with a task box, and whether the box is ticked.
    bool isTaskItem() const;
    bool isTaskChecked() const;
    // Whether a table row is the head row.
    bool isTableHead() const;

    // The node's place in the source: 1-based lines, 1-based byte columns, end column inclusive.
    struct SourceRange {
        int startLine = 0;
        int startColumn = 0;
        int endLine = 0;
        int endColumn = 0;
    };
    SourceRange sourceRange() const;

private:
    cmark_node* m_node = nullptr;
};

// A document belongs to the thread that parsed it and is used and destroyed there.
class MarkdownDocument {
public:
    // Parses any text; never fails. CommonMark with the table, strikethrough and task-list
    // extensions and smart punctuation.
    static MarkdownDocument parse(const QByteArray& utf8);

    MarkdownNode root() const { return MarkdownNode(m_root.get()); }
    const QByteArray& source() const { return m_source; }
    // The source bytes a block node spans, as text.
    QString sourceText(const MarkdownNode::SourceRange& range) const;

private:
    struct NodeFree {
        void operator()(cmark_node* node) const;
    };
    std::unique_ptr<cmark_node, NodeFree> m_root;
    QByteArray m_source;
};
