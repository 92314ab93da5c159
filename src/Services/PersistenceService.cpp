#include "Services/PersistenceService.h"

#include "Services/AppDirectory.h"
#include "Services/DocumentFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <filesystem>

namespace {

QString ensureFolder(const QString& path) {
    QDir().mkpath(path);
    return path;
}

} // namespace

QString PersistenceService::appSupportDirectory() {
    return ensureFolder(AppDirectory::path());
}

QString PersistenceService::conversationsDirectory() {
    appSupportDirectory();
    return ensureFolder(AppDirectory::path() + QStringLiteral("/Conversations"));
}

QString PersistenceService::conversationFileName(const QUuid& conversationID) {
    return conversationID.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
}

void PersistenceService::removeLeftoverCopies() {
    DocumentFile::removeLeftoverCopies(appSupportDirectory());
    DocumentFile::removeLeftoverCopies(conversationsDirectory());
}

QList<Conversation> PersistenceService::loadConversations() {
    const QString folder = conversationsDirectory();
    QList<Conversation> conversations;
    QByteArray buffer; // one buffer for every file
    std::error_code ec;
    // Plain directory order (hidden files included); ties in the sort keep it.
    std::filesystem::directory_iterator it(QFile::encodeName(folder).toStdString(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        std::error_code kindError; // a folder or a pipe (which would block the read) is no file
        if (!it->is_regular_file(kindError))
            continue;
        if (!DocumentFile::read(QFile::decodeName(it->path().c_str()), DocumentFile::kConversationLimit,
                                buffer))
            continue;
        // The messages stay packed as their text until the conversation is opened or searched.
        const std::optional<Json::Value> root = Json::parse(buffer, "messages");
        if (!root)
            continue;
        try {
            Conversation conversation = Conversation::fromJson(*root);
            // Messages that do not decode make the file unreadable, as they did when decoded here;
            // they are checked now and decoded again when the conversation is opened.
            if (!conversation.readMessages())
                continue;
            conversations.append(std::move(conversation));
        } catch (const Json::Error&) {
        }
    }
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const Conversation& a, const Conversation& b) { return a.updatedAt > b.updatedAt; });
    // A copied or renamed file can carry an id that is already loaded: keep the newest version.
    QSet<QUuid> seen;
    seen.reserve(conversations.size());
    conversations.removeIf([&](const Conversation& c) {
        if (seen.contains(c.id))
            return true;
        seen.insert(c.id);
        return false;
    });
    return conversations;
}

bool PersistenceService::writeJsonFile(const QString& path, const Json::Value& document, Json::Style style) {
    const std::optional<QByteArray> bytes = Json::encode(document, style);
    if (!bytes)
        return false;
    return DocumentFile::writeAtomically(path, *bytes);
}

void PersistenceService::save(const Conversation& conversation) {
    writeJsonFile(conversationsDirectory() + u'/' + conversationFileName(conversation.id),
                  conversation.toJson());
}

qsizetype PersistenceService::saveAll(const QList<Conversation>& conversations) {
    // The disk, not the processor, sets the pace: more writers than cores still help.
    constexpr int kWriters = 8;
    return DocumentFile::writeAllAtomically(
        conversationsDirectory(), conversations.size(),
        [&](qsizetype i) { return conversationFileName(conversations[i].id); },
        [&](qsizetype i) { return Json::encode(conversations[i].toJson()); }, kWriters);
}

void PersistenceService::deleteConversation(const QUuid& conversationID) {
    QFile::remove(conversationsDirectory() + u'/' + conversationFileName(conversationID));
}

void PersistenceService::saveDocumentValue(const Json::Value& document, const QString& name) {
    writeJsonFile(appSupportDirectory() + u'/' + name + QStringLiteral(".json"), document);
}

std::optional<QByteArray> PersistenceService::readDocument(const QString& name) {
    const QString path = appSupportDirectory() + u'/' + name + QStringLiteral(".json");
    QByteArray bytes;
    if (!DocumentFile::read(path, DocumentFile::kDocumentLimit, bytes))
        return std::nullopt;
    return bytes;
}
