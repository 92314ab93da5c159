#include "Services/DocumentFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class DocumentFileTest : public ::testing::Test {
protected:
    QString at(const QString& name) const { return dir.filePath(name); }
    static void put(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    static QByteArray get(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QStringList entries() const {
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir;
};

TEST_F(DocumentFileTest, WritesANewFileAndReplacesARegularOneKeepingItsMode) {
    ASSERT_TRUE(DocumentFile::writeAtomically(at("a.json"), "[1]"));
    EXPECT_EQ(get(at("a.json")), "[1]");
    ASSERT_EQ(::chmod(QFile::encodeName(at("a.json")).constData(), 0640), 0);
    ASSERT_TRUE(DocumentFile::writeAtomically(at("a.json"), "[2]"));
    EXPECT_EQ(get(at("a.json")), "[2]");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(at("a.json")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("a.json")}) << "no temporary copy left";
}

TEST_F(DocumentFileTest, RefusesEverythingButARegularFileAndLeavesItAsItWas) {
    put(at("outside"), "theirs");
    ASSERT_EQ(::symlink(QFile::encodeName(at("outside")).constData(),
                        QFile::encodeName(at("link.json")).constData()),
              0);
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(at("dangling.json")).constData()), 0);
    ASSERT_EQ(mkfifo(QFile::encodeName(at("pipe.json")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.json")));
    const QStringList before = entries();
    for (const char* name : {"link.json", "dangling.json", "pipe.json", "folder.json"})
        EXPECT_FALSE(DocumentFile::writeAtomically(at(QString::fromLatin1(name)), "[]")) << name;
    for (const char* name : {"dangling.json", "pipe.json", "folder.json"}) { // the pipe is not waited for
        QByteArray buffer;
        EXPECT_FALSE(DocumentFile::read(at(QString::fromLatin1(name)), 100, buffer)) << name;
    }
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(get(at("outside")), "theirs");
    EXPECT_EQ(QFileInfo(at("dangling.json")).symLinkTarget(), QFileInfo(at("nowhere")).absoluteFilePath());
    EXPECT_FALSE(QFileInfo::exists(at("nowhere")));
    EXPECT_FALSE(DocumentFile::writeAtomically(at("no-such-folder/a.json"), "[]"));
}

TEST_F(DocumentFileTest, ReadsOnlyWithinTheLimitCheckedBeforeReading) {
    put(at("small.json"), "0123456789");
    QByteArray buffer;
    ASSERT_TRUE(DocumentFile::read(at("small.json"), 10, buffer));
    EXPECT_EQ(buffer, "0123456789");
    EXPECT_FALSE(DocumentFile::read(at("small.json"), 9, buffer));
    EXPECT_FALSE(DocumentFile::read(at("missing.json"), 10, buffer));

    // A sparse file far beyond memory is refused without a byte read or a byte of room taken.
    const int fd = ::open(QFile::encodeName(at("huge.json")).constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, qint64(64) << 30), 0);
    ::close(fd);
    QByteArray untouched;
    EXPECT_FALSE(DocumentFile::read(at("huge.json"), DocumentFile::kConversationLimit, untouched));
    EXPECT_EQ(untouched.capacity(), 0);
}

// Leftovers are removed while the application already saves (the removal runs beside the
// first reads): a copy being written now is never taken for the remains of a killed save.
TEST_F(DocumentFileTest, RemovingLeftoversBesideSavesTakesOnlyTheLeftovers) {
    put(at("a.json.Xy12Zq"), "{}");
    put(at("a.json.bak"), "{}");
    int removed = 0;
    {
        std::jthread remover([&](std::stop_token stop) {
            while (!stop.stop_requested())
                removed += DocumentFile::removeLeftoverCopies(dir.path());
        });
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(DocumentFile::writeAtomically(at("a.json"), QByteArray::number(i))) << i;
    }
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(get(at("a.json")), "199");
    EXPECT_EQ(entries(), (QStringList{QStringLiteral("a.json"), QStringLiteral("a.json.bak")}));
}

// Many documents written together: the first that cannot be written stops the writing, every
// document before it is whole and new, none after it is touched, and no copy is left behind.
TEST_F(DocumentFileTest, WritingManyStopsAtTheFirstFailureAndKeepsEveryEarlierDocumentWhole) {
    constexpr qsizetype kCount = 12;
    auto nameOf = [](qsizetype i) {
        return QStringLiteral("d%1.json").arg(i);
    };
    auto bytesOf = [](qsizetype i) {
        return std::optional<QByteArray>(QByteArray::number(i).repeated(5000));
    };
    const struct {
        const char* name;
        qsizetype failing; // kCount: none fails
        std::function<void(const QString& path)> block;
        bool encodes;
    } cases[] = {
        {"all written", kCount, {}, true},
        {"a folder in a document's place", 5, [](const QString& path) { QDir().mkdir(path); }, true},
        {"a link in a document's place", 7,
         [](const QString& path) {
             ASSERT_EQ(::symlink("elsewhere", QFile::encodeName(path).constData()), 0);
         },
         true},
        {"a document that cannot be encoded", 3, {}, false},
        {"the first document", 0, [](const QString& path) { QDir().mkdir(path); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        auto in = [&](qsizetype i) {
            return folder.filePath(nameOf(i));
        };
        // An earlier version of the last document, which a failure before it leaves as it was.
        put(in(kCount - 1), "earlier");
        if (c.block)
            c.block(in(c.failing));
        const qsizetype placed = DocumentFile::writeAllAtomically(
            folder.path(), kCount, nameOf,
            [&](qsizetype i) { return !c.encodes && i == c.failing ? std::nullopt : bytesOf(i); }, 4);
        EXPECT_EQ(placed, c.failing);
        for (qsizetype i = 0; i < c.failing; ++i)
            EXPECT_EQ(get(in(i)), *bytesOf(i)) << i;
        for (qsizetype i = c.failing + 1; i < kCount - 1; ++i)
            EXPECT_FALSE(QFileInfo::exists(in(i))) << i;
        if (c.failing < kCount - 1) {
            EXPECT_EQ(get(in(kCount - 1)), "earlier");
        }
        const QStringList names =
            QDir(folder.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names)
            EXPECT_TRUE(name.endsWith(QStringLiteral(".json"))) << "a copy left: " << name.toStdString();
    }
}

} // namespace
