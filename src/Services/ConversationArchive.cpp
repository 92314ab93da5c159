#include "Services/ConversationArchive.h"

#include "Services/DocumentFile.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The shared coder also reads dates with an offset; the archive holds UTC dates only.
void requireUtc(const Json::Value* date) {
    if (date && date->type() == Json::Value::Type::String && !date->toString().endsWith(u'Z'))
        throw Json::Error("expected a date in UTC");
}

Conversation readConversation(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    requireUtc(o.find("createdAt"));
    requireUtc(o.find("updatedAt"));
    if (const Json::Value* messages = o.find("messages");
        messages && messages->type() == Json::Value::Type::Array)
        for (const Json::Value& m : messages->toArray())
            if (m.type() == Json::Value::Type::Object)
                requireUtc(m.toObject().find("date"));
    return Conversation::fromJson(value);
}

// The archive's text in pieces: the brackets and separators, and each element coded on its own,
// several at a time, at the depth it has in the array.
std::optional<QList<QByteArray>> encodePieces(const QList<Conversation>& conversations) {
    if (conversations.isEmpty())
        return QList<QByteArray>{QByteArrayLiteral("[]")};
    QList<QByteArray> pieces(2 * conversations.size() + 1);
    std::atomic<qsizetype> next{0};
    std::atomic<bool> failed{false};
    QByteArray* into = pieces.data(); // each thread writes its own elements: the list never detaches
    auto work = [&] {
        for (qsizetype i; !failed && (i = next.fetch_add(1)) < conversations.size();) {
            // Packed messages are decoded, so the archive holds them in its own layout.
            Conversation decoded = conversations[i];
            std::optional<QByteArray> element;
            if (decoded.unpack())
                element = Json::encode(decoded.toJson(), Json::Style::SharedPretty, 1);
            if (element)
                into[2 * i + 1] = std::move(*element);
            else
                failed = true;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (qsizetype t = 1; t < std::min(ConversationArchive::kCodingThreads, conversations.size()); ++t)
            helpers.emplace_back(work);
        work();
    }
    if (failed)
        return std::nullopt;
    pieces[0] = QByteArrayLiteral("[\n  ");
    for (qsizetype i = 1; i < conversations.size(); ++i)
        pieces[2 * i] = QByteArrayLiteral(",\n  ");
    pieces.last() = QByteArrayLiteral("\n]");
    return pieces;
}

} // namespace

QString ConversationArchive::suggestedFileName() {
    return QStringLiteral("Orvik Local Conversations.json");
}

std::optional<QByteArray> ConversationArchive::encode(const QList<Conversation>& conversations) {
    const std::optional<QList<QByteArray>> pieces = encodePieces(conversations);
    if (!pieces)
        return std::nullopt;
    qsizetype size = 0;
    for (const QByteArray& piece : *pieces)
        size += piece.size();
    QByteArray out;
    out.reserve(size);
    for (const QByteArray& piece : *pieces)
        out += piece;
    return out;
}

bool ConversationArchive::write(const QString& path, const QList<Conversation>& conversations) {
    // Written piece by piece: the whole file never exists in memory at once.
    const std::optional<QList<QByteArray>> pieces = encodePieces(conversations);
    return pieces && DocumentFile::writeAtomically(path, *pieces);
}

std::optional<QByteArray> ConversationArchive::readFile(const QString& path, qint64 maxBytes) {
    // Opened without waiting, so a pipe with no writer cannot hold the caller; only then is the
    // kind of file known for certain (a check by name could be raced).
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    // Read straight into room for the whole file and the parser's padding; a file that grows past
    // the cap meanwhile is refused.
    QByteArray bytes;
    if (!Json::readForParsing(file, bytes, maxBytes))
        return std::nullopt;
    return bytes;
}

std::optional<QList<Conversation>> ConversationArchive::decode(const QByteArray& bytes) {
    QList<Conversation> conversations;
    Conversation* into = nullptr; // each visit writes its own element, so the list never detaches
    const bool read = Json::visitArrayElements(
        bytes, int(kCodingThreads),
        [&](size_t count) {
            conversations.resize(qsizetype(count));
            into = conversations.data();
        },
        [&](size_t index, const Json::Value& element) { into[index] = readConversation(element); });
    if (!read)
        return std::nullopt;
    return conversations;
}

QList<Conversation> ConversationArchive::newConversations(const QList<Conversation>& incoming,
                                                          QSet<QUuid> present) {
    QList<Conversation> added;
    for (const Conversation& c : incoming) {
        if (present.contains(c.id))
            continue;
        present.insert(c.id);
        added.append(c);
    }
    return added;
}

void ConversationArchive::sortNewestFirst(QList<Conversation>& conversations) {
    // Each date read once: a date in a time zone is converted anew at every comparison.
    std::vector<std::pair<qint64, qsizetype>> order;
    order.reserve(size_t(conversations.size()));
    for (qsizetype i = 0; i < conversations.size(); ++i)
        order.emplace_back(conversations[i].updatedAt.toMSecsSinceEpoch(), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    QList<Conversation> sorted;
    sorted.reserve(conversations.size());
    for (const auto& [date, i] : order)
        sorted.append(std::move(conversations[i]));
    conversations = std::move(sorted);
}

bool ConversationArchive::isSortedNewestFirst(const QList<Conversation>& conversations) {
    for (qsizetype i = 1; i < conversations.size(); ++i)
        if (conversations[i].updatedAt.toMSecsSinceEpoch() >
            conversations[i - 1].updatedAt.toMSecsSinceEpoch())
            return false;
    return true;
}

QString ConversationArchive::importedSentence(qsizetype count) {
    return QStringLiteral("Imported ") + QString::number(count) + QStringLiteral(" conversation") +
           (count == 1 ? QString() : QStringLiteral("s")) + u'.';
}

QString ConversationArchive::partlySavedSentence(qsizetype count) {
    return importedSentence(count) + QStringLiteral(" The others could not be saved.");
}

QString ConversationArchive::notAnArchiveSentence() {
    return QStringLiteral("Could not read that file as Orvik Local conversations.");
}
