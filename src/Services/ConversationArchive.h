#pragma once

#include "Models/Conversation.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>

// The conversation archive: every conversation in one JSON array, each element coded as its
// conversation file codes it, written pretty-printed with sorted keys. The file is untrusted when
// read back: its size is capped before reading, only regular files are opened (a pipe or device
// would block), and the decode is strict, dates included ("YYYY-MM-DDTHH:MM:SSZ" only). Every
// function here is safe on any thread.
class ConversationArchive {
public:
    ConversationArchive() = delete;

    // Files larger than this are not read at all.
    static constexpr qint64 kMaxBytes = qint64(256) << 20;
    // Conversations are coded and decoded this many at a time.
    static constexpr qsizetype kCodingThreads = 8;

    static QString suggestedFileName();

    // nullopt when a conversation cannot be encoded (a number that is not finite, invalid text).
    // Packed messages are decoded; messages that do not decode fail it.
    static std::optional<QByteArray> encode(const QList<Conversation>& conversations);
    // Encodes and replaces `path` atomically: when anything fails, the file that was there stays
    // as it was. False when nothing was written.
    static bool write(const QString& path, const QList<Conversation>& conversations);

    // The bytes of a regular file of at most `maxBytes`; nullopt for a missing file, a folder, a
    // pipe or device (refused without waiting on it), a larger file or a read error.
    static std::optional<QByteArray> readFile(const QString& path, qint64 maxBytes = kMaxBytes);
    // The conversations in file order; nullopt when the bytes are not an archive.
    static std::optional<QList<Conversation>> decode(const QByteArray& bytes);

    // The conversations of `incoming`, in order, whose ids are neither in `present` nor held by an
    // earlier element of `incoming`. Ids compare as UUID values, so case does not matter.
    static QList<Conversation> newConversations(const QList<Conversation>& incoming, QSet<QUuid> present);
    // Newest updatedAt first; equal dates keep their order.
    static void sortNewestFirst(QList<Conversation>& conversations);
    static bool isSortedNewestFirst(const QList<Conversation>& conversations);

    // "Imported N conversation(s)." with N in plain digits.
    static QString importedSentence(qsizetype count);
    // The same when a file could not be written: the conversations from that one on are left out.
    static QString partlySavedSentence(qsizetype count);
    static QString notAnArchiveSentence();
};
