#include "Services/ConversationArchive.h"
#include "support/AppFolderFiles.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>
#include <csignal>
#include <gtest/gtest.h>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

QDateTime at(int day, int h, int m = 0, int s = 0) {
    return QDateTime(QDate(2025, 1, day), QTime(h, m, s), QTimeZone::utc());
}

Message message(Message::Role role, const QString& content, const QDateTime& date) {
    Message m;
    m.id = QUuid::createUuid();
    m.role = role;
    m.content = content;
    m.date = date;
    return m;
}

Conversation conversation(const QString& title, const QDateTime& updatedAt) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = title;
    c.createdAt = at(1, 8);
    c.updatedAt = updatedAt;
    return c;
}

// One with every optional member present, the seed at its largest.
Conversation everything() {
    Conversation c = conversation(QStringLiteral("Full \"quoted\" / ✓"), at(31, 9, 30));
    c.modelID = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
    c.systemPrompt = QStringLiteral("Be brief.\nAlways.");
    c.params.temperature = 0.3f;
    c.params.topP = 0.9f;
    c.params.repetitionPenalty = 1.1f;
    c.params.maxTokens = std::numeric_limits<qint64>::max();
    c.params.seed = std::numeric_limits<quint64>::max();
    c.pinned = true;
    Message asked = message(Message::Role::user, QStringLiteral("Hi 👋"), at(31, 9, 29, 59));
    Message answered = message(Message::Role::assistant, QStringLiteral("Hello"), at(31, 9, 30));
    answered.thinking = QStringLiteral("greet back");
    answered.stats = MessageStats{0.25, 41.5, 12, 34, 1234567890123};
    c.messages = {message(Message::Role::system, QStringLiteral("rules"), at(31, 9, 29)), asked, answered};
    return c;
}

class ConversationArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppFolderFiles::reset();
        QDir().mkpath(AppFolderFiles::path(QString()));
    }
    static QString file(const QString& name) { return AppFolderFiles::path(name); }
};

// A one-conversation archive with its message's date and role in the given JSON forms.
QByteArray archive(const QByteArray& date, const QByteArray& role = "\"user\"",
                   const QByteArray& extra = "") {
    return R"([{"createdAt": "2025-01-31T09:30:00Z", "id": "6F9619FF-8B86-D011-B42D-00C04FC964FF",
        "messages": [{"content": "Hi", )" +
           (date.isEmpty() ? QByteArray() : "\"date\": " + date + ", ") +
           R"("id": "0E984725-C51C-4BF4-9960-E1C80E27ABA0", "role": )" + role + extra + R"(}],
        "params": {"temperature": 0.7, "topP": 0.95}, "pinned": false, "title": "T",
        "updatedAt": "2025-01-31T09:30:00Z"}])";
}

} // namespace

TEST_F(ConversationArchiveTest, AnExportReadsBackAsTheSameConversationsInTheSameOrder) {
    const QList<Conversation> conversations{everything(), conversation(QStringLiteral("bare"), at(2, 10))};
    ASSERT_TRUE(ConversationArchive::write(file(QStringLiteral("a.json")), conversations));

    const std::optional<QByteArray> bytes = ConversationArchive::readFile(file(QStringLiteral("a.json")));
    ASSERT_TRUE(bytes);
    const std::optional<QList<Conversation>> back = ConversationArchive::decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, conversations);
    EXPECT_EQ(back->at(0).params.seed, std::numeric_limits<quint64>::max());
    EXPECT_FALSE(back->at(1).modelID || back->at(1).systemPrompt || back->at(1).params.seed);

    // Pretty-printed with sorted keys, the seed in full, dates in whole seconds in UTC.
    EXPECT_TRUE(bytes->startsWith("[\n")) << bytes->left(40).toStdString();
    EXPECT_TRUE(
        QString::fromUtf8(*bytes).contains(QRegularExpression(R"("seed"\s*:\s*18446744073709551615\b)")));
    EXPECT_TRUE(bytes->contains("\"2025-01-31T09:30:00Z\""));
    EXPECT_LT(bytes->indexOf("\"createdAt\""), bytes->indexOf("\"id\""));
    EXPECT_LT(bytes->indexOf("\"pinned\""), bytes->indexOf("\"updatedAt\""));
    EXPECT_FALSE(bytes->contains("\"modelID\": null"));

    EXPECT_EQ(ConversationArchive::encode({}).value().trimmed(), QByteArray("[]"));
}

// The archive is coded and read a conversation at a time on several threads: the bytes are those
// of the whole list coded at once, the order is the file's, and one bad element anywhere still
// rejects the file.
TEST_F(ConversationArchiveTest, CodingByElementGivesTheWholeDocumentsBytesAndOrder) {
    QList<Conversation> many;
    for (int i = 0; i < 3 * int(ConversationArchive::kCodingThreads) + 1; ++i)
        many.append(i % 5 ? conversation(QString::number(i), at(1 + i % 28, i % 24)) : everything());
    const std::optional<QByteArray> bytes = ConversationArchive::encode(many);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, Json::encode(Json::toJson(many), Json::Style::SharedPretty).value());
    EXPECT_EQ(ConversationArchive::decode(*bytes), many);

    QByteArray broken = *bytes;
    const qsizetype last = broken.lastIndexOf("\"role\" : \"");
    ASSERT_GT(last, 0);
    broken.replace(last, 11, "\"role\" : \"x");
    EXPECT_FALSE(ConversationArchive::decode(broken));

    QList<Conversation> unwritable = many;
    unwritable[qsizetype(many.size() - 2)].title = QString(QChar(0xD800));
    EXPECT_FALSE(ConversationArchive::encode(unwritable));
}

// Conversations read from their files come with packed messages: the archive holds them decoded,
// in its own layout; messages that do not decode fail the export rather than be left out.
TEST_F(ConversationArchiveTest, PackedMessagesAreExportedDecoded) {
    auto packed = [](const QByteArray& text) {
        return Conversation::fromJson(*Json::parse(text, "messages"));
    };
    const Conversation full = everything();
    const QByteArray fullText = Json::encode(full.toJson()).value();
    const Conversation damaged =
        packed(QByteArray(fullText).replace(R"("role":"user")", R"("role":"robot")"));
    ASSERT_TRUE(packed(fullText).isPacked());

    const std::optional<QByteArray> bytes = ConversationArchive::encode({packed(fullText)});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, ConversationArchive::encode({full}).value());
    EXPECT_EQ(ConversationArchive::decode(*bytes), QList<Conversation>{full});
    EXPECT_FALSE(ConversationArchive::encode({packed(fullText), damaged}));
}

TEST_F(ConversationArchiveTest, AnyDeviationFromTheFormRejectsTheWholeFile) {
    ASSERT_TRUE(ConversationArchive::decode(archive("\"2025-01-31T09:30:00Z\"")));
    ASSERT_TRUE(ConversationArchive::decode(archive("\"2025-01-31T09:30:00Z\"", "\"user\"", ", \"mood\": 3")))
        << "unknown members are ignored";
    const QByteArray valid = archive("\"2025-01-31T09:30:00Z\"");
    QByteArray twoElements = valid;
    twoElements.insert(1, archive("\"2025-01-31T09:30:00.5Z\"").mid(1).chopped(1) + ",");

    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"a message without a date", archive("")},
        {"a role outside the three", archive("\"2025-01-31T09:30:00Z\"", "\"tool\"")},
        {"a role in another case", archive("\"2025-01-31T09:30:00Z\"", "\"User\"")},
        {"fractional seconds", archive("\"2025-01-31T09:30:00.5Z\"")},
        {"a numeric date", archive("759922200")},
        {"an offset date", archive("\"2025-01-31T10:30:00+01:00\"")},
        {"a zero offset", archive("\"2025-01-31T09:30:00+00:00\"")},
        {"one bad element among good ones", twoElements},
        {"a top-level object", valid.mid(1).chopped(1)},
        {"not JSON", "[{"},
        {"an empty file", ""},
        {"a negative seed", QByteArray(valid).replace("\"topP\": 0.95", "\"topP\": 0.95, \"seed\": -1")},
        {"a fractional seed", QByteArray(valid).replace("\"topP\": 0.95", "\"topP\": 0.95, \"seed\": 2.5")},
        {"a seed beyond 64 bits",
         QByteArray(valid).replace("\"topP\": 0.95", "\"topP\": 0.95, \"seed\": 18446744073709551616")},
        {"a missing pin", QByteArray(valid).replace("\"pinned\": false, ", "")},
        {"a pin of another type", QByteArray(valid).replace("\"pinned\": false", "\"pinned\": 0")},
        {"an id that is no UUID",
         QByteArray(valid).replace("6F9619FF-8B86-D011-B42D-00C04FC964FF", "../../etc/passwd")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ConversationArchive::decode(c.bytes)) << c.name;
}

TEST_F(ConversationArchiveTest, OnlyRegularFilesWithinTheCapAreRead) {
    const QString small = file(QStringLiteral("small.json"));
    AppFolderFiles::write(QStringLiteral("small.json"), "0123456789");
    EXPECT_EQ(ConversationArchive::readFile(small, 10), QByteArray("0123456789"));
    EXPECT_FALSE(ConversationArchive::readFile(small, 9));

    // Over 256 MiB the file is refused before a byte is read (a sparse file: no disk used).
    const QString big = file(QStringLiteral("big.json"));
    QFile sparse(big);
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
    ASSERT_TRUE(sparse.resize(ConversationArchive::kMaxBytes + 1));
    sparse.close();
    EXPECT_FALSE(ConversationArchive::readFile(big));

    // A pipe with no writer, and a device without end, are refused without waiting on them.
    const QString fifo = file(QStringLiteral("pipe.json"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(ConversationArchive::readFile(fifo));
    EXPECT_FALSE(ConversationArchive::readFile(QStringLiteral("/dev/zero")));
    EXPECT_FALSE(ConversationArchive::readFile(AppFolderFiles::path(QString())));
    EXPECT_FALSE(ConversationArchive::readFile(file(QStringLiteral("missing.json"))));
}

TEST_F(ConversationArchiveTest, AFailedExportLeavesTheEarlierFileWhole) {
    const QString path = file(QStringLiteral("Orvik Local Conversations.json"));
    AppFolderFiles::write(QStringLiteral("Orvik Local Conversations.json"), "earlier export");

    // A number that cannot be written fails the encoding.
    Conversation broken = everything();
    broken.params.temperature = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(ConversationArchive::write(path, {broken}));
    EXPECT_EQ(AppFolderFiles::read(QStringLiteral("Orvik Local Conversations.json")), "earlier export");

    // A disk that fills mid-write: the file size limit stops the write after a few kilobytes.
    QList<Conversation> many;
    for (int i = 0; i < 200; ++i)
        many.append(everything());
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool written = ConversationArchive::write(path, many);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(written);
    EXPECT_EQ(AppFolderFiles::read(QStringLiteral("Orvik Local Conversations.json")), "earlier export");
    EXPECT_EQ(QDir(AppFolderFiles::path(QString())).entryList(QDir::Files).size(), 1) << "no stray file left";

    ASSERT_TRUE(ConversationArchive::write(path, many));
    EXPECT_EQ(ConversationArchive::decode(*ConversationArchive::readFile(path))->size(), 200);
    // Written in many pieces, it is byte for byte the document coded whole.
    EXPECT_EQ(ConversationArchive::readFile(path), ConversationArchive::encode(many));
}

TEST_F(ConversationArchiveTest, NewConversationsAreThoseWhoseIdsAreNotYetPresentAsValues) {
    const Conversation held = conversation(QStringLiteral("held"), at(3, 9));
    const Conversation fresh = conversation(QStringLiteral("fresh"), at(4, 9));
    Conversation heldInLowerCase = held;
    heldInLowerCase.title = QStringLiteral("held again");
    Conversation freshAgain = fresh;
    freshAgain.title = QStringLiteral("second copy");

    // The archive spells the held id in lower case: it is still the same conversation.
    const QByteArray lower = QByteArray(archive("\"2025-01-31T09:30:00Z\""))
                                 .replace("6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                          held.id.toString(QUuid::WithoutBraces).toLower().toLatin1());
    const std::optional<QList<Conversation>> decoded = ConversationArchive::decode(lower);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->at(0).id, held.id);

    const QList<Conversation> added = ConversationArchive::newConversations(
        {decoded->at(0), fresh, heldInLowerCase, freshAgain}, {held.id});
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0].title, QStringLiteral("fresh")) << "the first of two equal ids counts";
    EXPECT_TRUE(ConversationArchive::newConversations({}, {held.id}).isEmpty());
}

TEST_F(ConversationArchiveTest, SortingIsNewestFirstAndStable) {
    QList<Conversation> list{
        conversation(QStringLiteral("a"), at(2, 9)), conversation(QStringLiteral("b"), at(5, 9)),
        conversation(QStringLiteral("c"), at(2, 9)), conversation(QStringLiteral("d"), at(7, 9))};
    EXPECT_FALSE(ConversationArchive::isSortedNewestFirst(list));
    ConversationArchive::sortNewestFirst(list);
    QStringList titles;
    for (const Conversation& c : list)
        titles << c.title;
    EXPECT_EQ(titles, (QStringList{"d", "b", "a", "c"}));
    EXPECT_TRUE(ConversationArchive::isSortedNewestFirst(list));
}

TEST_F(ConversationArchiveTest, TheCountSentence) {
    const struct {
        qsizetype count;
        const char* sentence;
    } cases[] = {{0, "Imported 0 conversations."},
                 {1, "Imported 1 conversation."},
                 {2, "Imported 2 conversations."},
                 {1000, "Imported 1000 conversations."}};
    for (const auto& c : cases)
        EXPECT_EQ(ConversationArchive::importedSentence(c.count), QString::fromUtf8(c.sentence));
    EXPECT_EQ(ConversationArchive::notAnArchiveSentence(),
              QStringLiteral("Could not read that file as Orvik Local conversations."));
    EXPECT_EQ(ConversationArchive::suggestedFileName(), QStringLiteral("Orvik Local Conversations.json"));
}
