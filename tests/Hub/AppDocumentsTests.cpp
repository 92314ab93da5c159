// Every document the application keeps in its folder, against what may stand in its place.
#include "DesignSystem/ThemeStore.h"
#include "Hub/DownloadManager.h"
#include "Hub/ModelStore.h"
#include "Services/AppSettings.h"
#include "Services/PersistenceService.h"
#include "Services/PersonaStore.h"
#include "Services/PromptLibrary.h"
#include "support/AppFolderFiles.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QUuid kConversationID = QUuid::fromString(QStringLiteral("6F1C1D0E-2D61-4E43-8E0B-1B9B8E0D3A11"));

class AppDocumentsTest : public ModelsFolderTest {
protected:
    struct Kind {
        const char* name;
        QString file;              // below the application folder
        bool writes;               // false: the application only reads it
        std::function<void()> use; // reads the document as at start, then changes and saves it
    };

    void SetUp() override {
        ModelsFolderTest::SetUp();
        QDir().mkpath(AppFolderFiles::path(QStringLiteral("Conversations")));
    }

    std::vector<Kind> kinds() {
        return {
            {"conversation",
             QStringLiteral("Conversations/") + PersistenceService::conversationFileName(kConversationID),
             true,
             [] {
                 PersistenceService::loadConversations();
                 Conversation c;
                 c.id = kConversationID;
                 c.title = QStringLiteral("saved");
                 c.createdAt = c.updatedAt = QDateTime::currentDateTimeUtc();
                 PersistenceService::save(c);
             }},
            {"settings", QStringLiteral("settings.json"), true,
             [] {
                 AppSettings settings(std::make_shared<InMemoryCredentialStore>());
                 settings.keepModelLoaded.setValue(!settings.keepModelLoaded());
             }},
            {"appearance", QStringLiteral("appearance.json"), true,
             [] {
                 const auto theme = ThemeStore::createForTesting();
                 theme->setMode(ThemeStore::Mode::dark);
             }},
            {"prompt templates", QStringLiteral("prompt-templates.json"), true,
             [] {
                 PromptLibrary library;
                 PromptTemplate t;
                 t.id = QUuid::createUuid();
                 t.name = QStringLiteral("mine");
                 library.setUserTemplates({t});
             }},
            {"personas", QStringLiteral("personas.json"), false,
             [] {
                 PersonaStore personas;
             }},
            {"download manifest", QStringLiteral("downloads.json"), true,
             [this] {
                 ModelStore store(modelsRoot(), ModelStore::Revealer());
                 DownloadManager manager(HubService(std::nullopt, hub.baseUrl()), &store);
                 runTask(manager.download(QStringLiteral("owner/missing"))); // fails, and the job is written
                 runTask(manager.settled());
             }},
            {"model metadata", QStringLiteral("library-meta.json"), true,
             [this] {
                 ModelStore store(modelsRoot(), ModelStore::Revealer());
                 store.markUsed(QStringLiteral("owner/model"));
             }},
        };
    }

    FakeHub hub;
};

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST_F(AppDocumentsTest, SavesNeverGoThroughALinkAndReplaceOnlyRegularFiles) {
    enum class Place { linkToOutsideFile, linkToPipe, regularFile };
    const QByteArray original = "outside, not ours";
    for (const Kind& kind : kinds()) {
        for (const Place place : {Place::linkToOutsideFile, Place::linkToPipe, Place::regularFile}) {
            SCOPED_TRACE(std::string(kind.name) + " in place " + std::to_string(int(place)));
            const QString name = AppFolderFiles::path(kind.file);
            const QString target = outsideFolder() + QStringLiteral("/target");
            QFile::remove(name);
            QFile::remove(target);
            if (place == Place::linkToPipe) {
                ASSERT_EQ(mkfifo(QFile::encodeName(target).constData(), 0600), 0);
            } else {
                writeFile(place == Place::regularFile ? name : target, original);
            }
            if (place != Place::regularFile) {
                ASSERT_EQ(
                    ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(name).constData()), 0);
            }

            kind.use();

            if (place == Place::regularFile) {
                EXPECT_TRUE(QFileInfo(name).isFile() && !QFileInfo(name).isSymLink());
                EXPECT_EQ(contents(name) != original, kind.writes);
                continue;
            }
            EXPECT_EQ(QFileInfo(name).symLinkTarget(), target) << "the link stays a link to its target";
            struct stat st {};
            ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &st), 0);
            if (place == Place::linkToPipe)
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
            else
                EXPECT_EQ(contents(target), original);
            EXPECT_EQ(QDir(outsideFolder())
                          .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                      (QStringList{QStringLiteral("keep.txt"), QStringLiteral("target")}))
                << "nothing new beside the target";
            const QString folder = QFileInfo(name).absolutePath();
            EXPECT_EQ(QDir(folder).entryList({QFileInfo(name).fileName() + QStringLiteral(".*")},
                                             QDir::Files | QDir::Hidden | QDir::System),
                      QStringList{})
                << "no temporary copy left beside the link";
        }
    }
}

TEST_F(AppDocumentsTest, AHugeSparseFileIsPassedOverAndTheNextSaveReplacesIt) {
    constexpr qint64 huge = qint64(64) << 30;
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const QString name = AppFolderFiles::path(kind.file);
        QFile::remove(name);
        {
            QFile file(name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(::ftruncate(file.handle(), huge), 0);
        }

        EXPECT_NO_THROW(kind.use());

        const qint64 size = QFileInfo(name).size();
        if (kind.writes)
            EXPECT_LT(size, 1 << 20) << "the save wrote the new document in its place";
        else
            EXPECT_EQ(size, huge) << "a file passed over stays as it is";
    }
    EXPECT_FALSE(PersonaStore().personas().isEmpty()) << "the built-in personas stand in";
}

} // namespace
