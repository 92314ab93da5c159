#pragma once

#include "Models/Conversation.h"
#include "Models/Json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

// Where the application keeps its files and how it writes and reads its own documents.
// A file that cannot be read or decoded is passed over and left on disk as it is; a document that
// cannot be encoded or written leaves the old file in place, which only saveAll() reports.
class PersistenceService {
public:
    PersistenceService() = delete;

    // The application folder, created (with its parents) on every call; failures are ignored.
    static QString appSupportDirectory();

    // Removes the temporary copies that saves killed halfway left in the application and
    // conversations folders. Only while no other process writes the folder, that is, at start.
    static void removeLeftoverCopies();

    // Every readable conversation file, newest updatedAt first; equal dates keep listing order.
    // Two files carrying the same id give one conversation: the newer one. The messages come
    // packed (Conversation::unpack); a file whose messages do not decode is passed over like one
    // that does not parse.
    static QList<Conversation> loadConversations();
    static void save(const Conversation& conversation);
    // Each as save() writes it, several at a time, and flushed to disk a group at a time rather
    // than one by one. The first that cannot be written stops the saving; returns how many, from
    // the first, are written.
    static qsizetype saveAll(const QList<Conversation>& conversations);
    static void deleteConversation(const QUuid& conversationID);

    // "<UUID>.json" with the id in canonical upper case.
    static QString conversationFileName(const QUuid& conversationID);

    // `name` + ".json" in the application folder, in the shared form, replaced atomically.
    template <typename T> static void saveDocument(const T& value, const QString& name) {
        saveDocumentValue(Json::toJson(value), name);
    }
    template <typename T> static std::optional<T> loadDocument(const QString& name) {
        const std::optional<QByteArray> bytes = readDocument(name);
        if (!bytes)
            return std::nullopt;
        return Json::decode<T>(*bytes);
    }

    static void saveDocumentValue(const Json::Value& document, const QString& name);
    static std::optional<QByteArray> readDocument(const QString& name);

    // Encodes in `style` and replaces `path` atomically; false when nothing was written, also
    // when `path` is a link, a pipe or a device (neither written through nor replaced).
    static bool writeJsonFile(const QString& path, const Json::Value& document,
                              Json::Style style = Json::Style::Shared);

private:
    static QString conversationsDirectory();
};
