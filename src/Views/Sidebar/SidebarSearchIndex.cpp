#include "Views/Sidebar/SidebarSearchIndex.h"

#include "Views/Sidebar/ByteSearch.h"
#include "Views/Sidebar/SidebarRules.h"

#include <QSet>

namespace {

// U+FFFF in UTF-8, a noncharacter: no query holds it, so a match cannot run across two texts.
constexpr char kSeparator[] = "\xEF\xBF\xBF";

bool isAscii(QStringView text) {
    char16_t any = 0;
    for (const QChar c : text)
        any |= c.unicode();
    return any < 0x80;
}

// Appends the text folded for search. Most text is ASCII, which folding only lower-cases: that is
// done here directly, and only other text goes through composition and case folding.
void appendFolded(QByteArray& out, const QString& text) {
    if (isAscii(text)) {
        const qsizetype at = out.size();
        out.resize(at + text.size());
        char* dst = out.data() + at;
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            *dst++ = char(u >= 'A' && u <= 'Z' ? u + 32 : u);
        }
        return;
    }
    out += SidebarRules::foldedForSearch(text).toUtf8();
}

// The same for text in UTF-8, as packed messages hold it.
void appendFolded(QByteArray& out, std::string_view text) {
    bool ascii = true;
    for (const char c : text)
        ascii = ascii && uchar(c) < 0x80;
    if (!ascii) {
        appendFolded(out, QString::fromUtf8(text.data(), qsizetype(text.size())));
        return;
    }
    const qsizetype at = out.size();
    out.resize(at + qsizetype(text.size()));
    char* dst = out.data() + at;
    for (const char c : text)
        *dst++ = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// The entry's copy shares storage with the list it came from; an edit detaches the list, so the
// same storage means the same messages.
bool sameMessages(const QList<Message>& a, const QList<Message>& b) {
    if (a.size() != b.size())
        return false;
    if (a.constData() == b.constData())
        return true;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].content != b[i].content)
            return false;
    return true;
}

bool samePacked(const QByteArray& a, const QByteArray& b) {
    return a.constData() == b.constData() || a == b;
}

} // namespace

QByteArray SidebarSearchIndex::needle(const QString& query) {
    QByteArray folded;
    appendFolded(folded, query);
    return folded;
}

const SidebarSearchIndex::Entry& SidebarSearchIndex::entry(const Conversation& conversation) {
    auto it = m_entries.find(conversation.id);
    if (it != m_entries.end() && it->title == conversation.title &&
        (conversation.isPacked()
             ? samePacked(it->packedMessages, conversation.packedMessages)
             : it->packedMessages.isNull() && sameMessages(it->messages, conversation.messages)))
        return *it;
    Entry fresh{conversation.title, conversation.messages, conversation.packedMessages, {}};
    qsizetype size = conversation.title.size();
    for (const auto& message : conversation.messages)
        size += 3 + message.content.size();
    // The text of packed messages is a little longer than their contents.
    fresh.folded.reserve(size + conversation.packedMessages.size());
    appendFolded(fresh.folded, conversation.title);
    for (const auto& message : conversation.messages) {
        fresh.folded += kSeparator;
        appendFolded(fresh.folded, message.content);
    }
    if (conversation.isPacked()) {
        // Text that is not a JSON array leaves the title alone to be searched.
        Json::visitStrings(conversation.packedMessages, "content", [&](std::string_view content) {
            fresh.folded += kSeparator;
            appendFolded(fresh.folded, content);
        });
        fresh.folded.squeeze();
    }
    return *m_entries.insert(conversation.id, std::move(fresh));
}

bool SidebarSearchIndex::matches(const Conversation& conversation, const QByteArray& needle) {
    if (needle.isEmpty())
        return true;
    if (needle.contains(kSeparator))
        return false;
    return containsBytes(entry(conversation).folded, needle);
}

void SidebarSearchIndex::retainOnly(const QList<Conversation>& conversations) {
    if (m_entries.size() <= conversations.size())
        return;
    QSet<QUuid> listed;
    listed.reserve(conversations.size());
    for (const auto& c : conversations)
        listed.insert(c.id);
    m_entries.removeIf([&](const auto& it) { return !listed.contains(it.key()); });
}
