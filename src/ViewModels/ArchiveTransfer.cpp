#include "ViewModels/ArchiveTransfer.h"

#include "Concurrency/Async.h"
#include "Concurrency/AsyncMutex.h"
#include "Services/ConversationArchive.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"

#include <QSet>
#include <utility>

namespace {

// What the worker makes of the chosen file.
struct ReadOutcome {
    bool readable = false;
    std::optional<QList<Conversation>> conversations; // nullopt: not an archive
};

QSet<QUuid> idsOf(const QList<Conversation>& conversations) {
    QSet<QUuid> ids;
    ids.reserve(conversations.size());
    for (const Conversation& c : conversations)
        ids.insert(c.id);
    return ids;
}

// Imports of every application model share one queue: they run on the main thread only.
AsyncMutex& importTurns() {
    static AsyncMutex turns;
    return turns;
}

} // namespace

namespace ArchiveTransfer {

QCoro::Task<bool> exportAll(QPointer<AppModel> app, QString path) {
    if (!app)
        co_return false;
    // The list is shared copy-on-write: the main thread may change its own copy meanwhile.
    auto work = [conversations = app->conversations(), path] {
        return ConversationArchive::write(path, conversations);
    };
    co_return co_await runBlocking(std::move(work));
}

QCoro::Task<std::optional<QString>> importConversations(QPointer<AppModel> app, QString path) {
    auto waiting = importTurns().lock();
    AsyncMutex::Guard turn = co_await waiting;
    if (!app)
        co_return std::nullopt;

    auto read = [path] {
        ReadOutcome outcome;
        const std::optional<QByteArray> bytes = ConversationArchive::readFile(path);
        if (!bytes)
            return outcome;
        outcome.readable = true;
        if (std::optional<QList<Conversation>> decoded = ConversationArchive::decode(*bytes))
            outcome.conversations = ConversationArchive::newConversations(*decoded, {});
        return outcome;
    };
    ReadOutcome outcome = co_await runBlocking(std::move(read));
    if (!app || !outcome.readable)
        co_return std::nullopt;
    if (!outcome.conversations)
        co_return ConversationArchive::notAnArchiveSentence();

    // Files are written before the list shows the conversations, and only for ids the list
    // does not hold, so no newer version of a conversation is ever overwritten.
    // A conversation whose file could not be written is not added: it would be gone at the next
    // start.
    QList<Conversation> added =
        ConversationArchive::newConversations(*outcome.conversations, idsOf(app->conversations()));
    auto save = [added] {
        return PersistenceService::saveAll(added);
    };
    const qsizetype saved = co_await runBlocking(std::move(save));
    if (!app)
        co_return std::nullopt;
    const bool allSaved = saved == added.size();
    added.resize(saved);

    QList<Conversation> list = app->conversations();
    const qsizetype before = list.size();
    list.append(ConversationArchive::newConversations(added, idsOf(list)));
    const qsizetype count = list.size() - before;
    if (count > 0 || !ConversationArchive::isSortedNewestFirst(list)) {
        ConversationArchive::sortNewestFirst(list);
        app->setConversations(std::move(list));
    }
    co_return allSaved ? ConversationArchive::importedSentence(count)
                       : ConversationArchive::partlySavedSentence(count);
}

} // namespace ArchiveTransfer
