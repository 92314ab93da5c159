/*
 * Exercises saving, loading and deleting conversations, one JSON file each, and named documents,
 * against real files in the application folder. Tests build a conversation, write it through the
 * service or as raw bytes, load the folder back and then compare both the result and the bytes on
 * disk. Raw bytes matter because loading must leave files it cannot read untouched, and because
 * messages have to survive a load and a save exactly. The fixture resets the application folder
 * before each test, and the expected file counts and lists depend on that.
 */
#include "Services/PersistenceService.h"
#include "support/AppFolderFiles.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace {

// Times share one fixed UTC day and have whole seconds, which is the precision that the saved form
// keeps.
QDateTime at(int h, int m, int s) {
    return QDateTime(QDate(2025, 3, 14), QTime(h, m, s), QTimeZone::utc());
}

// Each call draws a new id, so two conversations made here never share a file; tests that need a
// shared id copy the object instead.
Conversation conversation(const QDateTime& updatedAt, const QString& title = QStringLiteral("New Chat")) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = title;
    c.createdAt = at(9, 0, 0);
    c.updatedAt = updatedAt;
    return c;
}

class PersistenceServiceTest : public ::testing::Test {
protected:
    void SetUp() override { AppFolderFiles::reset(); }

    static QString folder() { return AppFolderFiles::path(QStringLiteral("Conversations")); }

    // Paths here are absolute; the helpers take them below the application folder.
    static void writeRaw(const QString& path, const QByteArray& bytes) {
        AppFolderFiles::write(QDir(AppFolderFiles::path(QString())).relativeFilePath(path), bytes);
    }
    static QByteArray readRaw(const QString& path) {
        return AppFolderFiles::read(QDir(AppFolderFiles::path(QString())).relativeFilePath(path));
    }

    // value() needs the encoding to succeed, so this helper is not for a conversation holding a
    // number that JSON cannot express, such as infinity.
    static QByteArray encoded(const Conversation& c) { return Json::encode(c.toJson()).value(); }

    // The canonical path, where save() writes. A conversation can also be loaded from a file of
    // another name.
    static QString fileOf(const Conversation& c) {
        return folder() + u'/' + PersistenceService::conversationFileName(c.id);
    }
};

TEST_F(PersistenceServiceTest, EmptyOrMissingFolderGivesNoConversations) {
    // The first load meets no folder and creates it, the second meets an empty one; both give an
    // empty list rather than an error.
    EXPECT_TRUE(PersistenceService::loadConversations().isEmpty());
    EXPECT_TRUE(QFileInfo(folder()).isDir()); // created by the attempt
    EXPECT_TRUE(PersistenceService::loadConversations().isEmpty());
}

TEST_F(PersistenceServiceTest, UnreadableFilesAreSkippedAndLeftAsTheyWere) {
    const Conversation good = conversation(at(10, 0, 0), QStringLiteral("good"));
    const Conversation hidden = conversation(at(10, 0, 1), QStringLiteral("hidden"));
    const Conversation misnamed = conversation(at(10, 0, 2), QStringLiteral("misnamed"));
    PersistenceService::save(good);
    // Neither a leading dot nor a name that differs from the id keeps a file from loading. What
    // counts is the .json ending and the content.
    writeRaw(folder() + QStringLiteral("/.hidden.json"), encoded(hidden));
    writeRaw(folder() + QStringLiteral("/not-its-id.json"), encoded(misnamed));

    // Dated 11:00, later than the three good ones, so if one of the files made from it were loaded
    // it would show up at the front of the titles.
    QByteArray valid = encoded(conversation(at(11, 0, 0), QStringLiteral("never loaded")));
    QByteArray noPinned = valid, fraction = valid, wrongType = valid, badParams = valid;
    noPinned.replace("\"pinned\":false,", "");
    fraction.replace("\"updatedAt\":\"2025-03-14T11:00:00Z\"", "\"updatedAt\":\"2025-03-14T11:00:00.5Z\"");
    wrongType.replace("\"title\":\"never loaded\"", "\"title\":42");
    badParams.replace("\"topP\":0.95", "\"topP\":null");
    // A replace() that finds nothing leaves the bytes valid. This stops the test if the encoder's
    // spelling changes and a pattern no longer matches.
    for (const QByteArray* changed : {&noPinned, &fraction, &wrongType, &badParams})
        ASSERT_NE(*changed, valid);
    // The first two have valid content, so only their names can rule them out: the ending is
    // matched in lower case. The last one holds a lone 0xE9 byte, which is not valid UTF-8.
    const std::pair<const char*, QByteArray> bad[] = {
        {"notes.txt", valid},
        {"UPPER.JSON", valid},
        {"empty.json", ""},
        {"truncated.json", valid.left(valid.size() / 2)},
        {"array.json", "[" + valid + "]"},
        {"no-pinned.json", noPinned},
        {"fraction.json", fraction},
        {"wrong-type.json", wrongType},
        {"bad-params.json", badParams},
        {"latin1.json", QByteArray(valid).replace("never loaded", "caf\xE9")},
    };
    for (const auto& [name, bytes] : bad)
        writeRaw(folder() + u'/' + QLatin1String(name), bytes);
    // A directory and a named pipe, both with the right ending. Opening a pipe for reading
    // normally waits for a writer, so a loader that did not check the file type first could hang
    // here.
    QDir().mkpath(folder() + QStringLiteral("/folder.json"));
    ASSERT_EQ(mkfifo(QFile::encodeName(folder() + QStringLiteral("/pipe.json")).constData(), 0600), 0);

    const QList<Conversation> loaded = PersistenceService::loadConversations();
    QStringList titles;
    for (const Conversation& c : loaded)
        titles.append(c.title);
    EXPECT_EQ(titles,
              (QStringList{QStringLiteral("misnamed"), QStringLiteral("hidden"), QStringLiteral("good")}));
    for (const auto& [name, bytes] : bad)
        EXPECT_EQ(readRaw(folder() + u'/' + QLatin1String(name)), bytes) << name;
}

TEST_F(PersistenceServiceTest, NewestFirstWithTiesInListingOrder) {
    const Conversation a = conversation(at(10, 0, 5), QStringLiteral("a"));
    const Conversation b = conversation(at(10, 0, 7), QStringLiteral("b"));
    const Conversation c = conversation(at(10, 0, 5), QStringLiteral("c"));
    for (const Conversation& x : {a, b, c})
        PersistenceService::save(x);

    // The order in which a directory lists its files is not specified, so the expected order of a
    // and c is read from the directory itself. The folder must not change between this walk and
    // the load below.
    QStringList tiedInListingOrder;
    for (const auto& entry : std::filesystem::directory_iterator(QFile::encodeName(folder()).toStdString())) {
        const QString name = QFile::decodeName(entry.path().filename().c_str());
        if (name == PersistenceService::conversationFileName(a.id))
            tiedInListingOrder.append(QStringLiteral("a"));
        if (name == PersistenceService::conversationFileName(c.id))
            tiedInListingOrder.append(QStringLiteral("c"));
    }
    QStringList titles;
    for (const Conversation& x : PersistenceService::loadConversations())
        titles.append(x.title);
    // b is two seconds newer and comes first. a and c share 10:00:05, so sorting must keep them in
    // the order they were listed.
    EXPECT_EQ(titles, QStringList{QStringLiteral("b")} + tiedInListingOrder);
}

TEST_F(PersistenceServiceTest, TwoFilesWithOneIdLoadOnceAndTheNewestWins) {
    Conversation old = conversation(at(10, 0, 0), QStringLiteral("old"));
    // Copying keeps the id, so the two files claim to be the same conversation. The newer one sits
    // under the foreign name, which shows that updatedAt decides and not the canonical name.
    Conversation newer = old;
    newer.title = QStringLiteral("newer");
    newer.updatedAt = at(10, 0, 9);
    PersistenceService::save(old);
    const QString copy = folder() + QStringLiteral("/copy of it.json");
    writeRaw(copy, encoded(newer));

    const QList<Conversation> loaded = PersistenceService::loadConversations();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].title, QStringLiteral("newer"));
    // Dropping the older duplicate happens in the loaded list only; both files stay as they were.
    EXPECT_EQ(readRaw(fileOf(old)), encoded(old));
    EXPECT_EQ(readRaw(copy), encoded(newer));
}

TEST_F(PersistenceServiceTest, SaveWritesTheSharedFormUnderTheUpperCaseId) {
    // The 900 milliseconds are cut off, not rounded: the file and the loaded value both say
    // 10:00:05, not 10:00:06.
    Conversation c = conversation(QDateTime(QDate(2025, 3, 14), QTime(10, 0, 5, 900), QTimeZone::utc()));
    c.modelID = QStringLiteral("mlx-community/Qwen3-4B-4bit");
    PersistenceService::save(c);
    // QUuid gives its text in lower case, so the upper case has to be asked for.
    const QString expectedName = c.id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{expectedName});
    const QByteArray bytes = readRaw(folder() + u'/' + expectedName);
    EXPECT_TRUE(bytes.contains(R"("modelID":"mlx-community\/Qwen3-4B-4bit")")) << bytes.constData();
    EXPECT_TRUE(bytes.contains(R"("updatedAt":"2025-03-14T10:00:05Z")")) << bytes.constData();

    const QList<Conversation> loaded = PersistenceService::loadConversations();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0].modelID, c.modelID);
    EXPECT_EQ(loaded[0].updatedAt, at(10, 0, 5));

    c.title = QStringLiteral("second");
    // The name depends on the id alone, so a new title replaces the same file instead of adding a
    // second one.
    PersistenceService::save(c);
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 1);
    EXPECT_EQ(readRaw(fileOf(c)), encoded(c));
}

// Loaded conversations keep their messages packed as the file's text: saved again unchanged, or
// with only a field beside the messages changed, the messages are written as they were read.
TEST_F(PersistenceServiceTest, APackedConversationSavedAgainKeepsItsMessagesByteForByte) {
    Conversation c = conversation(at(10, 0, 0), QStringLiteral("Tricky"));
    // Each text is one that a decode and re-encode could alter: escaped slashes and quotes, a tab
    // and a line break, a letter with a separate combining accent, a character that takes two
    // UTF-16 units, and a control character.
    const QStringList contents{
        QStringLiteral("a / b \"quoted\" \\ back"), QStringLiteral("tab\there\nnew line"),
        QStringLiteral("e\u0301 stays decomposed"), QStringLiteral("😀 beyond the first plane"),
        QString(QChar(0x1F)) + QStringLiteral("control")};
    for (const QString& text : contents) {
        Message m;
        m.id = QUuid::createUuid();
        // Roles alternate by position, so messages 0, 2 and 4 are from the user, and message 1,
        // which gets the thinking text and stats below, is from the assistant.
        m.role = c.messages.size() % 2 ? Message::Role::assistant : Message::Role::user;
        m.content = text;
        m.date = at(10, 0, 1);
        c.messages.append(m);
    }
    c.messages[1].thinking = QStringLiteral("why / how");
    c.messages[1].stats = MessageStats{0.5, 12.25, 30, 40, 1 << 30};
    PersistenceService::save(c);
    const QByteArray written = readRaw(fileOf(c));

    QList<Conversation> loaded = PersistenceService::loadConversations();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_TRUE(loaded[0].isPacked());
    PersistenceService::save(loaded[0]);
    EXPECT_EQ(readRaw(fileOf(c)), written);

    loaded[0].title = QStringLiteral("Renamed");
    PersistenceService::save(loaded[0]);
    // value(0) gives a default conversation if nothing was loaded, so the title check fails
    // cleanly instead of indexing an empty list.
    Conversation again = PersistenceService::loadConversations().value(0);
    EXPECT_EQ(again.title, QStringLiteral("Renamed"));
    // Messages arrive packed, so they have to be unpacked before the list is read.
    ASSERT_TRUE(again.unpack());
    QStringList back;
    for (const Message& m : again.messages)
        back.append(m.content);
    EXPECT_EQ(back, contents) << "the very code units, not only canonically equal texts";
    EXPECT_EQ(again.messages[1].stats, c.messages[1].stats);

    // A file in another layout, with a key this version does not know, keeps its messages' text.
    const QByteArray foreign = QByteArray(written)
                                   .replace(R"("role":"user")", R"("role" : "user", "reactions" : [ "+1" ])")
                                   .replace("\"messages\":[", "\"messages\":[\n  ");
    ASSERT_NE(foreign, written);
    writeRaw(fileOf(c), foreign);
    PersistenceService::save(PersistenceService::loadConversations().value(0));
    EXPECT_EQ(readRaw(fileOf(c)), foreign);
}

// Messages that do not decode make the file unreadable, though they are kept packed once checked.
TEST_F(PersistenceServiceTest, MessagesThatDoNotDecodeMakeTheFileUnreadable) {
    Conversation c = conversation(at(10, 0, 0), QStringLiteral("damaged"));
    Message m;
    m.id = QUuid::createUuid();
    m.content = QStringLiteral("hello");
    m.date = at(10, 0, 1);
    c.messages.append(m);
    writeRaw(fileOf(c), encoded(c));
    // Loading the intact file first shows that the changed role alone is what makes the second
    // version unreadable.
    const QList<Conversation> good = PersistenceService::loadConversations();
    ASSERT_EQ(good.size(), 1);
    EXPECT_TRUE(good[0].isPacked());

    // The message never sets a role, so the pattern relies on the default being user.
    const QByteArray bad = encoded(c).replace(R"("role":"user")", R"("role":"robot")");
    writeRaw(fileOf(c), bad);
    EXPECT_TRUE(PersistenceService::loadConversations().isEmpty());
    EXPECT_EQ(readRaw(fileOf(c)), bad) << "the file is left as it is";
}

TEST_F(PersistenceServiceTest, LowerCaseFileNameLoadsAndTheNextSaveUsesTheCanonicalName) {
    const Conversation c = conversation(at(10, 0, 0));
    const QString lower = folder() + u'/' + c.id.toString(QUuid::WithoutBraces) + QStringLiteral(".json");
    writeRaw(lower, encoded(c));
    ASSERT_EQ(PersistenceService::loadConversations().size(), 1);
    PersistenceService::save(c);
    // Saving writes the canonical file beside the lower-case one and does not remove it. The two
    // share an id, so the load still gives one conversation.
    EXPECT_TRUE(QFile::exists(lower));
    EXPECT_TRUE(QFile::exists(fileOf(c)));
    EXPECT_EQ(PersistenceService::loadConversations().size(), 1);
}

TEST_F(PersistenceServiceTest, FailedEncodingKeepsThePreviousFile) {
    Conversation c = conversation(at(10, 0, 0));
    PersistenceService::save(c);
    const QByteArray before = readRaw(fileOf(c));
    Message reply;
    reply.id = QUuid::createUuid();
    reply.role = Message::Role::assistant;
    reply.date = at(10, 0, 1);
    // JSON has no form for infinity, so this one number makes the whole encoding fail. The earlier
    // file survives only if nothing is written to it before the encoding has succeeded.
    reply.stats = MessageStats{0.5, std::numeric_limits<double>::infinity(), 3, 0, 10};
    c.messages.append(reply);
    PersistenceService::save(c);
    EXPECT_EQ(readRaw(fileOf(c)), before);
    // Hidden files are listed too, so a leftover whose name starts with a dot would be counted.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden).size(), 1); // no temporary file left
}

TEST_F(PersistenceServiceTest, DeleteRemovesOnlyThatFile) {
    const Conversation a = conversation(at(10, 0, 0)), b = conversation(at(10, 0, 1));
    PersistenceService::save(a);
    PersistenceService::save(b);
    PersistenceService::deleteConversation(a.id);
    PersistenceService::deleteConversation(QUuid::createUuid()); // no such file: nothing happens
    EXPECT_FALSE(QFile::exists(fileOf(a)));
    EXPECT_TRUE(QFile::exists(fileOf(b)));
}

// The least a document element needs here: toJson for saving and fromJson for loading. fromJson
// checks nothing itself and leans on the Json accessors to refuse a wrong type, as the case with a
// number for text requires.
struct Note {
    QString text;
    Json::Value toJson() const {
        Json::Object o;
        o.insert("text", text);
        return o;
    }
    static Note fromJson(const Json::Value& v) { return Note{v.toObject().at("text").toString()}; }
};

TEST_F(PersistenceServiceTest, DocumentsRoundTripAndBadFilesGiveNone) {
    const QString path = AppFolderFiles::path(QStringLiteral("notes.json"));
    EXPECT_FALSE(PersistenceService::loadDocument<QList<Note>>(QStringLiteral("notes")));
    PersistenceService::saveDocument(QList<Note>{{QStringLiteral("a/b")}, {QStringLiteral("c")}},
                                     QStringLiteral("notes"));
    // The document is named without its ending and lands directly in the application folder. The
    // form is compact, with slashes escaped as in conversations.
    EXPECT_EQ(readRaw(path), R"([{"text":"a\/b"},{"text":"c"}])");
    const auto back = PersistenceService::loadDocument<QList<Note>>(QStringLiteral("notes"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 2);
    EXPECT_EQ(back->at(0).text, QStringLiteral("a/b"));

    // mkfifo fails if the path exists, so the saved file goes first. The pipe is removed in turn
    // before the loop, so that writeRaw creates an ordinary file.
    QFile::remove(path);
    ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0); // would block a plain read
    EXPECT_FALSE(PersistenceService::loadDocument<QList<Note>>(QStringLiteral("notes")));
    QFile::remove(path);
    // In order: an empty file, an object where a list is expected, a number for the text, and a
    // list that is never closed. One bad element gives no document at all, not a shorter list.
    for (const QByteArray& bad : {QByteArray(""), QByteArray("{\"text\":\"a\"}"),
                                  QByteArray("[{\"text\":1}]"), QByteArray("[{\"text\":\"a\"}")}) {
        writeRaw(path, bad);
        EXPECT_FALSE(PersistenceService::loadDocument<QList<Note>>(QStringLiteral("notes")))
            << bad.constData();
        EXPECT_EQ(readRaw(path), bad);
    }
}

} // namespace
