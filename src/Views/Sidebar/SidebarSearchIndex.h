#pragma once

#include "Models/Conversation.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

// The folded text of each conversation, kept between keystrokes so that a search folds only the
// query. An entry is folded again as soon as the conversation's title or messages are no longer the
// ones it was made from; nothing can go stale, since the entry holds those very values. Packed
// messages are folded from their text, without decoding them.
class SidebarSearchIndex {
public:
    // A query as the index compares it: folded as SidebarRules::foldedForSearch does, in UTF-8.
    static QByteArray needle(const QString& query);

    // Whether the title or a message of conversation contains the needle.
    bool matches(const Conversation& conversation, const QByteArray& needle);

    // Folds the conversation now, so that a later search does not.
    void prepare(const Conversation& conversation) { entry(conversation); }

    // Drops the entries of conversations that are no longer listed.
    void retainOnly(const QList<Conversation>& conversations);

    qsizetype size() const { return m_entries.size(); }

private:
    struct Entry {
        QString title;
        QList<Message> messages;
        QByteArray packedMessages;
        QByteArray folded; // title and message texts in UTF-8, each after a separator no query holds
    };
    const Entry& entry(const Conversation& conversation);

    QHash<QUuid, Entry> m_entries;
};
