#include "Views/Markdown/MarkdownDocument.h"

#include <algorithm>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// The extensions' node types are exported by the extensions library but declared by no header.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
int cmark_node_set_syntax_extension(cmark_node* node, cmark_syntax_extension* extension);
}

namespace {

// The parser's many small allocations come from a bump arena, released as a whole once no document
// of this thread is alive: most of a parse's time went to malloc and free otherwise. cmark's
// allocator interface carries no context, so the arena is the thread's own.
class ParseArena {
public:
    static ParseArena& local() {
        thread_local ParseArena arena;
        return arena;
    }

    void retain() { ++m_users; }
    void release() {
        if (--m_users > 0)
            return;
        // Keep the first block for the next parse; give the others back.
        if (m_blocks.size() > 1)
            m_blocks.resize(1);
        m_offset = 0;
        m_last = nullptr;
    }

    void* allocate(size_t size, bool zeroed) {
        const size_t total = align(size + kHeader);
        if (m_blocks.empty() || m_offset + total > m_blocks.back().size)
            grow(total);
        Block& block = m_blocks.back();
        char* start = block.data.get() + m_offset;
        m_offset += total;
        std::memcpy(start, &size, sizeof size);
        char* user = start + kHeader;
        if (zeroed)
            std::memset(user, 0, size);
        m_last = user;
        return user;
    }

    void* reallocate(void* pointer, size_t size) {
        if (!pointer)
            return allocate(size, false);
        char* user = static_cast<char*>(pointer);
        size_t old = 0;
        std::memcpy(&old, user - kHeader, sizeof old);
        if (size <= old)
            return pointer;
        // The newest allocation grows in place while its block has room.
        if (user == m_last) {
            Block& block = m_blocks.back();
            const size_t begin = static_cast<size_t>(user - kHeader - block.data.get());
            const size_t total = align(size + kHeader);
            if (begin + total <= block.size) {
                m_offset = begin + total;
                std::memcpy(user - kHeader, &size, sizeof size);
                return pointer;
            }
        }
        void* moved = allocate(size, false);
        std::memcpy(moved, pointer, old);
        return moved;
    }

private:
    static constexpr size_t kHeader = 16;
    static constexpr size_t kBlockSize = 1 << 20;
    static size_t align(size_t n) { return (n + 15) & ~size_t(15); }

    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0;
    };

    void grow(size_t atLeast) {
        const size_t size = std::max(kBlockSize, atLeast);
        m_blocks.push_back({std::make_unique<char[]>(size), size});
        m_offset = 0;
        m_last = nullptr;
    }

    std::vector<Block> m_blocks;
    size_t m_offset = 0;
    char* m_last = nullptr;
    int m_users = 0;
};

void* arenaCalloc(size_t count, size_t size) {
    return ParseArena::local().allocate(count * size, true);
}
void* arenaRealloc(void* pointer, size_t size) {
    return ParseArena::local().reallocate(pointer, size);
}
void arenaFree(void*) {}

cmark_mem arenaAllocator{arenaCalloc, arenaRealloc, arenaFree};

cmark_syntax_extension* extension(const char* name) {
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    return cmark_find_syntax_extension(name);
}

// The task-list extension matches its box against the whole source line, so it misses items whose
// line starts with a quote's ">" or another list's marker ("> - [x] a", "1. - [ ] b"). Such items
// keep "[x] " as text; they are marked here as the extension marks its own, and the box is cut.
void markMissedTaskItems(cmark_node* root, cmark_syntax_extension* tasklist) {
    if (!tasklist)
        return;
    std::vector<cmark_node*> items;
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_ITEM &&
            !cmark_node_get_syntax_extension(node))
            items.push_back(node);
    }
    cmark_iter_free(iter);
    for (cmark_node* item : items) {
        cmark_node* paragraph = cmark_node_first_child(item);
        if (!paragraph || cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH)
            continue;
        cmark_node* text = cmark_node_first_child(paragraph);
        if (!text || cmark_node_get_type(text) != CMARK_NODE_TEXT)
            continue;
        // Brackets may arrive as text nodes of their own.
        cmark_consolidate_text_nodes(paragraph);
        text = cmark_node_first_child(paragraph);
        const char* literal = cmark_node_get_literal(text);
        if (!literal || std::strlen(literal) < 3 || literal[0] != '[' || literal[2] != ']')
            continue;
        const char box = literal[1];
        if (box != ' ' && box != 'x' && box != 'X')
            continue;
        // As at the top level, a space or tab follows the box; a box alone on its line is text.
        if (literal[3] != ' ' && literal[3] != '\t')
            continue;
        const char* rest = literal + 4;
        while (*rest == ' ' || *rest == '\t')
            ++rest;
        if (*rest)
            cmark_node_set_literal(text, std::string(rest).c_str());
        else
            cmark_node_free(text);
        cmark_node_set_syntax_extension(item, tasklist);
        cmark_gfm_extensions_set_tasklist_item_checked(item, box != ' ');
    }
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
    if (type == CMARK_NODE_TABLE)
        return Kind::Table;
    if (type == CMARK_NODE_TABLE_ROW)
        return Kind::TableRow;
    if (type == CMARK_NODE_TABLE_CELL)
        return Kind::TableCell;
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

bool MarkdownNode::isTaskItem() const {
    // The task-list extension keeps the item's node type and marks it by its type string.
    const char* type = cmark_node_get_type_string(m_node);
    return cmark_node_get_type(m_node) == CMARK_NODE_ITEM && type && std::strcmp(type, "tasklist") == 0;
}

bool MarkdownNode::isTaskChecked() const {
    return isTaskItem() && cmark_gfm_extensions_get_tasklist_item_checked(m_node);
}

bool MarkdownNode::isTableHead() const {
    return cmark_gfm_extensions_get_table_row_is_header(m_node) != 0;
}

MarkdownNode::SourceRange MarkdownNode::sourceRange() const {
    return {cmark_node_get_start_line(m_node), cmark_node_get_start_column(m_node),
            cmark_node_get_end_line(m_node), cmark_node_get_end_column(m_node)};
}

// The nodes live in the arena: nothing to free one by one.
void MarkdownDocument::NodeFree::operator()(cmark_node*) const {
    ParseArena::local().release();
}

MarkdownDocument MarkdownDocument::parse(const QByteArray& utf8) {
    MarkdownDocument document;
    document.m_source = utf8;
    ParseArena::local().retain();
    cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_SMART, &arenaAllocator);
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
        if (cmark_syntax_extension* ext = extension(name))
            cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, utf8.constData(), static_cast<size_t>(utf8.size()));
    cmark_node* root = cmark_parser_finish(parser);
    if (root) {
        markMissedTaskItems(root, extension("tasklist"));
        document.m_root.reset(root);
    } else
        ParseArena::local().release();
    cmark_parser_free(parser);
    return document;
}

QString MarkdownDocument::sourceText(const MarkdownNode::SourceRange& range) const {
    // Line starts as the parser counts lines: a line ends at "\n", "\r\n" or a lone "\r".
    const char* data = m_source.constData();
    const qsizetype size = m_source.size();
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
    const qsizetype begin = std::min(size, lineStart(range.startLine) + std::max(0, range.startColumn - 1));
    const qsizetype end = std::min(size, lineStart(range.endLine) + std::max(0, range.endColumn));
    if (end <= begin)
        return QString();
    return QString::fromUtf8(data + begin, end - begin);
}
