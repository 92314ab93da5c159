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

} // namespace

QString ConversationArchive::suggestedFileName() {
    return QStringLiteral("Orvik Local Conversations.json");
}

std::optional<QByteArray> ConversationArchive::encode(const QList<Conversation>& conversations) {
    if (conversations.isEmpty())
        return QByteArray("[]");
    // Each element is coded on its own, several at a time, at the depth it has in the array.
    std::vector<std::optional<QByteArray>> elements(size_t(conversations.size()));
    std::atomic<qsizetype> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (qsizetype i; !failed && (i = next.fetch_add(1)) < conversations.size();) {
            // Packed messages are decoded here: one that does not decode is left out, as a file that
            // cannot be read is passed over, rather than make the whole archive one import refuses.
            Conversation decoded = conversations[i];
            if (!decoded.unpack()) {
                elements[size_t(i)] = QByteArray();
                continue;
            }
            elements[size_t(i)] = Json::encode(decoded.toJson(), Json::Style::SharedPretty, 1);
            if (!elements[size_t(i)])
                failed = true;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (qsizetype t = 1; t < std::min(kCodingThreads, conversations.size()); ++t)
            helpers.emplace_back(work);
        work();
    }
    if (failed)
        return std::nullopt;
    qsizetype size = 2;
    for (const auto& element : elements)
        size += element->size() + 4;
    QByteArray out;
    out.reserve(size);
    out += '[';
    for (auto& element : elements) {
        if (element->isEmpty())
            continue;
        out += out.size() == 1 ? "\n  " : ",\n  ";
        out += *element;
        element.reset();
    }
    if (out.size() == 1)
        return QByteArray("[]");
    out += "\n]";
    return out;
}

bool ConversationArchive::write(const QString& path, const QList<Conversation>& conversations) {
    const std::optional<QByteArray> bytes = encode(conversations);
    return bytes && DocumentFile::writeAtomically(path, *bytes);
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

QString ConversationArchive::notAnArchiveSentence() {
    return QStringLiteral("Could not read that file as Orvik Local conversations.");
}
